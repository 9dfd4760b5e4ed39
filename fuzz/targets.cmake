# The fuzz targets, one fuzz_target() call each, shared by the libFuzzer build
# (fuzz/CMakeLists.txt) and the replay tests (fuzz/replay/CMakeLists.txt),
# which define fuzz_target() each in their own way.
#
#   fuzz_target(NAME CORPUS DIR DICT FILE LIBS LIBRARY...)
#
# NAME.cc in fuzz/ holds the entry function; the seeds are in fuzz/corpus/DIR,
# the inputs of past findings in fuzz/regressions/NAME, and the dictionary is
# fuzz/FILE.
fuzz_target(ini_fuzz CORPUS ini DICT ini.dict LIBS ini)

# The YAML targets wait for the YAML unit to provide its library.
if(TARGET config_yaml)
  fuzz_target(yaml_load_fuzz CORPUS yaml DICT yaml.dict LIBS config_yaml)
  fuzz_target(yaml_roundtrip_fuzz CORPUS yaml DICT yaml.dict LIBS config_yaml)
  fuzz_target(yaml_put_fuzz CORPUS yaml DICT yaml.dict LIBS config_yaml)
endif()

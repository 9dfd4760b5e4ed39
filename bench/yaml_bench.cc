// SPDX-License-Identifier: GPL-3.0-or-later
// bench_yaml: the YAML unit's load and save against libyaml's raw event
// parse of the same bytes, in one process, alternated rep by rep.
//
//   bench_yaml [--sizes N,N,...] [--styles S,S,...] [--seed N] [--reps N]
//              [--budget SECONDS] [--only floor|load|save] [--dir DIR]
//
// For each style (default settings) and size a document is generated
// (docgen.h) and written to a file in DIR (default $TMPDIR or /tmp), removed
// at the end. A style with "+rerun" after it (settings+rerun) takes instead
// what the save below makes of that document, the file that a first run
// leaves: the save of a re-run, which finds nothing to change. One rep times
//   floor:   ParseEvents over the text (event_floor.h);
//   load:    yaml::Load of the text into an Element;
//   save:    the installer's two puts on that tree ("serial.port" and
//            "serial.additionalPorts", both /tmp/printer) and all that
//            Config::Save does before the backup (yaml::RenderForSave: the
//            rendering, compared piece by piece with the file, read from
//            it; for a change the text to write, in its room); the size
//            check, the backup's cp, the flushes and the replacement of the
//            file are the whole run's benchmark's;
//   destroy: the destruction of the tree, which a run pays too;
// in the order floor, load, save, destroy on even reps and load, save,
// destroy, floor on odd ones. Without --reps the
// count is what fits in the budget (default 6 s a size), 15 to 200: a shared
// machine's speed drifts over seconds, and a 50 MB rep takes seconds, so a
// median needs more than a few of them. After an
// untimed warm-up rep, the output is checked once: it must load again and
// hold both puts, and for a re-run the save must have found the file
// unchanged. Each size prints one JSON line with every rep's times.
//
// --only is for a profiler: floor runs the event parse alone, load the load
// alone, save the load and the save.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>

#include "bench/clock.h"
#include "bench/docgen.h"
#include "bench/event_floor.h"
#include "internal/lib/file.h"
#include "internal/lib/sys.h"
#include "pkg/config/yaml/config.h"
#include "pkg/config/yaml/element.h"
#include "pkg/config/yaml/load.h"
#include "pkg/config/yaml/render.h"

namespace {

constexpr char kPort[] = "/tmp/printer";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_yaml: %s\n", why.c_str());
  std::exit(1);
}

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "bench_yaml: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: bench_yaml [--sizes N,N,...] [--styles S,S,...] [--seed N] [--reps N] "
               "[--budget SECONDS] [--only floor|load|save] [--dir DIR]\n");
  std::exit(2);
}

unsigned long long Number(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0') Usage("bad number: " + s);
  return v;
}

// The part of the installer's edit that follows the load.
void Put(yaml::Config* c) {
  if (lib::Status s = c->SetParam("serial.port", c->tree.Text(kPort)); !s.ok()) {
    Die("serial.port: " + s.text());
  }
  if (lib::Status s = c->SetParamAsArray("serial.additionalPorts", kPort); !s.ok()) {
    Die("serial.additionalPorts: " + s.text());
  }
}

// The document style without "+rerun".
std::string BaseStyle(const std::string& style) {
  constexpr std::string_view kRerun = "+rerun";
  std::string_view s = style;
  if (s.size() > kRerun.size() && s.substr(s.size() - kRerun.size()) == kRerun) {
    s.remove_suffix(kRerun.size());
  }
  return std::string(s);
}

// What a first run writes for doc: the puts and the rendering.
std::string FirstRunOutput(const std::string& doc) {
  yaml::Config c;
  if (lib::Status s = yaml::Load(doc, &c.tree); !s.ok()) Die("load: " + s.text());
  Put(&c);
  std::string text;
  if (lib::Status s = yaml::Render(c.tree, &text); !s.ok()) Die("render: " + s.text());
  return text;
}

struct Rep {
  long long floor_ns = 0;
  long long load_ns = 0;
  long long save_ns = 0;
  long long destroy_ns = 0;
};

struct Bench {
  std::string doc;
  std::string path;  // the file that the save compares with: doc
  std::string out;
  bool unchanged = false;
  uint64_t rendered = 0;  // the length of the last save's rendering
  size_t events = 0;
  std::string only;

  long long Floor() {
    long long t0 = bench::NowNs();
    lib::Status s = bench::ParseEvents(doc, &events);
    long long t1 = bench::NowNs();
    if (!s.ok()) Die("libyaml: " + s.text());
    return t1 - t0;
  }

  // Times the load and the save of one rep into *r.
  void LoadSave(Rep* r) {
    yaml::Config c;
    c.filename = "config.yaml";
    long long t0 = bench::NowNs();
    lib::Status s = yaml::Load(doc, &c.tree);
    long long t1 = bench::NowNs();
    if (!s.ok()) Die("load: " + s.text());
    r->load_ns = t1 - t0;
    if (only == "load") return;
    // A fresh text each time, as the document handle's save makes one, so
    // the save pays for its memory.
    std::string text;
    bool same = false;
    uint64_t length = 0;
    t0 = bench::NowNs();
    Put(&c);
    s = yaml::RenderForSave(c.tree, path, doc.size(), &text, &same, &length);
    t1 = bench::NowNs();
    if (!s.ok()) Die("render: " + s.text());
    r->save_ns = t1 - t0;
    t0 = bench::NowNs();
    { yaml::Element gone(std::move(c.tree)); }
    t1 = bench::NowNs();
    r->destroy_ns = t1 - t0;
    out = std::move(text);
    unchanged = same;
    rendered = length;
  }

  Rep Run(bool odd) {
    Rep r;
    if (only == "floor") {
      r.floor_ns = Floor();
    } else if (!only.empty()) {
      LoadSave(&r);
    } else if (!odd) {
      r.floor_ns = Floor();
      LoadSave(&r);
    } else {
      LoadSave(&r);
      r.floor_ns = Floor();
    }
    return r;
  }

  // The rendered text loads again and holds both puts; a re-run's save
  // finds the file as it would write it.
  void Check(bool rerun) const {
    if (rerun) {
      if (!unchanged) Die("the re-run's save found a change");
      return;
    }
    if (unchanged) Die("the save found the generated document unchanged");
    yaml::Element back;
    if (lib::Status s = yaml::Load(out, &back); !s.ok()) Die("output does not load: " + s.text());
    const yaml::Value* serial = back.Find("serial");
    const yaml::Value* port =
        serial && serial->kind() == yaml::Kind::kMap ? serial->map().Find("port") : nullptr;
    const yaml::Value* more = serial && serial->kind() == yaml::Kind::kMap
                                  ? serial->map().Find("additionalPorts")
                                  : nullptr;
    if (!port || port->kind() != yaml::Kind::kText || port->text() != kPort || !more ||
        more->kind() != yaml::Kind::kSeq || more->seq().size() != 1) {
      Die("the output does not hold the two puts");
    }
  }
};

std::string JsonList(const std::vector<Rep>& reps, long long Rep::*field) {
  std::string s = "[";
  for (size_t i = 0; i < reps.size(); ++i) {
    if (i > 0) s += ",";
    s += std::to_string(reps[i].*field);
  }
  return s + "]";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {50000, 5000000, 50000000};
  std::vector<std::string> styles = {"settings"};
  unsigned long long seed = 1;
  long long reps_wanted = 0;
  double budget_s = 6;
  std::string only;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) Usage("missing value after " + std::string(a));
    std::string_view v = argv[++i];
    if (a == "--sizes") {
      sizes.clear();
      while (!v.empty()) {
        size_t comma = std::min(v.find(','), v.size());
        sizes.push_back(static_cast<size_t>(Number(v.substr(0, comma))));
        if (sizes.back() == 0) Usage("a size must be at least 1");
        v.remove_prefix(std::min(comma + 1, v.size()));
      }
    } else if (a == "--styles") {
      styles.clear();
      while (!v.empty()) {
        size_t comma = std::min(v.find(','), v.size());
        styles.emplace_back(v.substr(0, comma));
        if (bench::Document(BaseStyle(styles.back()), 1, 1).empty()) {
          Usage("unknown style: " + styles.back());
        }
        v.remove_prefix(std::min(comma + 1, v.size()));
      }
    } else if (a == "--seed") {
      seed = Number(v);
    } else if (a == "--reps") {
      reps_wanted = static_cast<long long>(Number(v));
      if (reps_wanted < 1) Usage("--reps must be at least 1");
    } else if (a == "--budget") {
      budget_s = static_cast<double>(Number(v));
    } else if (a == "--only") {
      only = v;
      if (only != "floor" && only != "load" && only != "save") Usage("bad --only: " + only);
    } else if (a == "--dir") {
      dir = v;
    } else {
      Usage("unknown option: " + std::string(a));
    }
  }
  if (sizes.empty()) Usage("no size given");

  for (const std::string& style : styles) {
    for (size_t size : sizes) {
      Bench b;
      bool rerun = style != BaseStyle(style);
      b.doc = bench::Document(BaseStyle(style), size, seed);
      if (rerun) b.doc = FirstRunOutput(b.doc);
      std::string name;
      (void)lib::RandomName("bench_yaml-", &name);
      b.path = dir + "/" + name + ".yaml";
      if (lib::Status s = lib::WriteFile(b.path, b.doc); !s.ok()) Die(s.text());
      b.only = only;
      Rep warm = b.Run(false);
      if (only.empty() || only == "save") b.Check(rerun);
      long long per_rep = warm.floor_ns + warm.load_ns + warm.save_ns + warm.destroy_ns;
      long long reps = reps_wanted;
      if (reps == 0) {
        reps = static_cast<long long>(budget_s * 1e9) / std::max(per_rep, 1LL);
        reps = std::clamp(reps, 15LL, 200LL);
      }
      std::vector<Rep> runs;
      for (long long i = 0; i < reps; ++i) runs.push_back(b.Run(i % 2 == 1));
      std::printf(
          "{\"bench\":\"inproc\",\"style\":\"%s\",\"requested\":%zu,\"bytes\":%zu,\"seed\":%llu,"
          "\"events\":%zu,\"out_bytes\":%zu,\"reps\":%lld,\"floor_ns\":%s,\"load_ns\":%s,"
          "\"save_ns\":%s,\"destroy_ns\":%s}\n",
          style.c_str(), size, b.doc.size(), seed, b.events, static_cast<size_t>(b.rendered), reps,
          JsonList(runs, &Rep::floor_ns).c_str(), JsonList(runs, &Rep::load_ns).c_str(),
          JsonList(runs, &Rep::save_ns).c_str(), JsonList(runs, &Rep::destroy_ns).c_str());
      std::fflush(stdout);
      if (int err = lib::UnlinkAt(AT_FDCWD, b.path.c_str(), 0))
        Die(lib::SysError("unlink", b.path, err).text());
    }
  }
  return 0;
}

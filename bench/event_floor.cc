// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/event_floor.h"

#include <yaml.h>

#include <string>
#include <utility>

namespace bench {

// Pulls events from libyaml one at a time, counting and releasing each, until the stream-end event
// or a parse error; both ways out of the loop reach the one yaml_parser_delete.
lib::Status ParseEvents(std::string_view text, size_t* events) {
  *events = 0;
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return lib::Status::Error("yaml_parser_initialize failed");
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  lib::Status status;
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      const yaml_mark_t& mark = parser.problem_mark.line || parser.problem_mark.column
                                    ? parser.problem_mark
                                    : parser.context_mark;
      // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on
      // a literal followed by operator+ of a std::string.
      std::string error = "[";
      error += std::to_string(mark.line + 1);
      error += ':';
      error += std::to_string(mark.column + 1);
      error += "] ";
      error += parser.problem ? parser.problem : "unknown parse error";
      status = lib::Status::Error(std::move(error));
      break;
    }
    ++*events;
    // Read before yaml_event_delete, which clears the event and its type with it.
    bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (end) break;
  }
  yaml_parser_delete(&parser);
  return status;
}

}  // namespace bench

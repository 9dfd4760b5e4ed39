// SPDX-License-Identifier: GPL-3.0-or-later
// A UserChild: a child of the installer's that becomes another user for
// good and does that user's work on request, and the frames its requests
// and answers travel in (fields each as a decimal length, ':' and the
// bytes). Nothing here keeps state beyond a UserChild's own, or logs.
#ifndef INTERNAL_LIB_LIB_H_
#define INTERNAL_LIB_LIB_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/status.h"
#include "internal/lib/sys.h"

namespace lib {

// What one field of an answer from a user's child may hold.
struct FieldLimit {
  // Its longest length; a longer one makes the answer malformed.
  size_t max = 0;
  // A text to be logged or passed on as an error: a NUL byte in it makes the
  // answer malformed.
  bool text = false;
};

// A child forked from the installer that becomes another user for good and
// then does that user's work for the rest of the run, one request at a time:
// forking it once, early, while the installer holds little, costs a run far
// less than a fresh child for every piece of work.
//
// Before anything else the child takes a session of its own, / as its
// working directory, /dev/null as standard input, no descriptor of the
// installer's but the two its requests and answers go through, and then
// becomes the user for good (BecomeForGood). The installer itself never
// changes its ids, so the user can signal the child but never the installer.
// What the child's own programs write to its standard output and error
// during a request is kept (the first kMaxRelayed bytes) and, once the
// answer has come, copied to the installer's standard error with control
// characters escaped.
//
// Everything the child says is the user's to forge: the answer is checked as
// outside input (its frame, the request it names, its fields' number,
// lengths and bytes), and the caller checks what the fields say. A child
// that the user stops, kills or that ends for any other reason costs the
// installer a bounded wait and one error text, for that request and every
// later one. Every wait on the child is bounded: the send of a request (a
// stopped child takes no more than the socket's buffer), its answer, and
// the reaping of a child that was killed, which is not waited for once it
// stays in the kernel longer than a few seconds (init reaps it after the
// run).
class UserChild {
 public:
  // A piece of work the child can be asked for: it gets the request's
  // fields and appends its answer's fields to *answer (AppendField).
  using Work = std::function<void(const std::vector<std::string>& args, std::string* answer)>;

  UserChild() = default;
  UserChild(const UserChild&) = delete;
  UserChild& operator=(const UserChild&) = delete;
  // Ends the child and reaps it (killed first if it is still there).
  ~UserChild();

  // Forks the child as uid and gid with at most address_space bytes of
  // address space (0: no limit); request k asks it for works[k]. A failure
  // here ("fork: text") is the failure of every request.
  void Start(uid_t uid, gid_t gid, uint64_t address_space, std::vector<Work> works);

  // Asks the child for works[work] with args and waits at most
  // time_limit_ms for its answer, which must have exactly limits.size()
  // fields, each within its limit; *fields gets them (empty on failure).
  // The failures are the child's: "process as uid N: " and "fork: text",
  // "signal: killed" (or another signal), "no answer in S s" (it stopped or
  // hung, and was killed), "out of memory" (the work ran out within the
  // limit), "cannot become the user", "malformed answer" (also for an answer
  // before the request). After one, the child is gone and every later
  // request fails with the same text. The send of the request counts
  // towards time_limit_ms. A request longer than the child takes is not
  // sent ("request too large"), and the child stays.
  Status Ask(size_t work, const std::vector<std::string>& args,
             const std::vector<FieldLimit>& limits, int time_limit_ms,
             std::vector<std::string>* fields);

  // For a caller whose own check of an answer's fields fails: the child is
  // ended as for any malformed answer, and this request and every later one
  // fail with "process as uid N: malformed answer".
  Status Malformed();

  // The failure of every request since the child failed (or could not be
  // started); OK while it serves.
  const Status& failure() const { return failure_; }

  // No request follows: the child ends by itself, while the installer goes
  // on; it is reaped with the object.
  void End();

 private:
  // Records text as the failure of this and every later request, and kills
  // and reaps the child.
  Status Fail(const std::string& text);
  // "process as uid N: ", which begins every failure's text.
  std::string Who() const;
  // The failure of a child whose answers ended: its end, waited for until
  // deadline.
  Status Ended(std::chrono::steady_clock::time_point deadline, int limit_ms);

  uid_t uid_ = 0;
  pid_t pid_ = -1;
  // The installer's ends: requests go out through a socket (a send to a
  // child that has ended fails instead of raising SIGPIPE), answers come
  // back through a pipe.
  UniqueFd requests_;
  UniqueFd answers_;
  uint64_t asked_ = 0;
  Status failure_;
};

// The fields of a child's answer: each as its decimal length, ':' and its
// bytes.
void AppendField(std::string* answer, std::string_view field);
// Splits answer into exactly max.size() fields, field k at most max[k] bytes
// long; false (with *fields cleared) for anything else.
bool SplitFields(std::string_view answer, const std::vector<size_t>& max,
                 std::vector<std::string>* fields);

}  // namespace lib

#endif  // INTERNAL_LIB_LIB_H_

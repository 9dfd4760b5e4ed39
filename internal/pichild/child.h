// SPDX-License-Identifier: GPL-3.0-or-later
// The transport of pi's child: a child forked from root's installer that
// becomes another user for good and does that user's work on request, one
// request at a time, over a socket for requests and a pipe for answers, in
// the frames of internal/lib/frame.h. It knows nothing of what is asked:
// works are numbered, and an answer is checked as the user's input up to
// its fields' number, lengths and bytes (pichild.h gives them their
// meaning). Nothing here logs; what the child's own programs say is relayed
// to standard error escaped.
#ifndef INTERNAL_PICHILD_CHILD_H_
#define INTERNAL_PICHILD_CHILD_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/run.h"
#include "internal/lib/status.h"
#include "internal/lib/sys.h"

namespace pichild {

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
// during a request is kept (the first lib::kMaxRelayed bytes) and, once the
// answer has come, copied to the installer's standard error as
// lib::Relayed shows it: escaped, every line marked as relayed.
//
// Everything the child says is the user's to forge: the answer is checked as
// outside input (its frame, the request it names, its fields' number,
// lengths and bytes), and the decoders of pichild.h check what the fields
// say. A child
// that the user stops, kills or that ends for any other reason costs the
// installer a bounded wait and one error text, for that request and every
// later one. Every wait on the child is bounded: the send of a request (a
// stopped child takes no more than the socket's buffer), its answer, and
// the reaping of a child that was killed, which is not waited for once it
// stays in the kernel longer than a few seconds (init reaps it after the
// run).
class Child {
 public:
  // A piece of work the child can be asked for: it gets the request's
  // fields and appends its answer's fields to *answer (AppendField).
  using Work = std::function<void(const std::vector<std::string>& args, std::string* answer)>;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Ends the child and reaps it (killed first if it is still there).
  ~Child();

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
  lib::Status Ask(size_t work, const std::vector<std::string>& args,
                  const std::vector<FieldLimit>& limits, int time_limit_ms,
                  std::vector<std::string>* fields);

  // For a caller whose own check of an answer's fields fails: the child is
  // ended as for any malformed answer, and this request and every later one
  // fail with "process as uid N: malformed answer".
  lib::Status Malformed();

  // The failure of every request since the child failed (or could not be
  // started); OK while it serves.
  const lib::Status& failure() const { return failure_; }

  // No request follows: the child ends by itself, while the installer goes
  // on; it is reaped with the object.
  void End();

 private:
  // Records text as the failure of this and every later request, and kills
  // and reaps the child.
  lib::Status Fail(const std::string& text);
  // "process as uid N: ", which begins every failure's text.
  std::string Who() const;
  // The failure of a child whose answers ended: its end, waited for until
  // deadline.
  lib::Status Ended(lib::Clock::time_point deadline, int limit_ms);

  uid_t uid_ = 0;
  pid_t pid_ = -1;
  // The installer's ends: requests go out through a socket (a send to a
  // child that has ended fails instead of raising SIGPIPE), answers come
  // back through a pipe.
  lib::UniqueFd requests_;
  lib::UniqueFd answers_;
  uint64_t asked_ = 0;
  lib::Status failure_;
};

// The largest frame that an answer within limits can be: the request's
// number, what was said (at most lib::kMaxRelayed) and the fields, each with
// its length.
size_t MostAnswer(const std::vector<FieldLimit>& limits);

// Checks record, the body of an answer's frame, as the answer to the
// request numbered number: that number, what the child's programs said,
// then exactly limits.size() fields, each within its limit and, for a text,
// without a NUL byte. *said and *fields get them; false (both cleared) for
// anything else.
bool CheckAnswer(std::string_view record, std::string_view number,
                 const std::vector<FieldLimit>& limits, std::string* said,
                 std::vector<std::string>* fields);

}  // namespace pichild

#endif  // INTERNAL_PICHILD_CHILD_H_

// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/pichild/child.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "internal/lib/frame.h"
#include "internal/lib/log.h"
#include "internal/lib/run.h"
#include "internal/lib/sys.h"

namespace pichild {

namespace {

// Exit statuses of a user's child that could not answer.
constexpr int kChildOutOfMemory = 3;
constexpr int kChildNotTheUser = 4;
constexpr int kChildCannotAnswer = 5;

// The longest request the child takes: a few fields that name files.
constexpr size_t kMaxRequest = 1 << 20;

// The failure of a child that did not answer within limit_ms.
std::string NoAnswer(int limit_ms) {
  return "no answer in " + std::to_string(limit_ms / 1000) + " s";
}

// The child's side: sets itself up, becomes the user and answers requests
// until the installer closes their socket; never returns.
[[noreturn]] void Serve(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                        uint64_t address_space, int null_fd, int said_fd, int requests_fd,
                        int answers_fd, const std::vector<Child::Work>& works) {
  // Out of the installer's session, so no terminal is reachable from here.
  (void)lib::NewSession();
  // Whatever numbers the four have (the installer may have been started
  // with a standard stream closed), they are moved out of the way first.
  int null_hi, said_hi, requests_hi, answers_hi;
  if (lib::DupAtLeast(null_fd, 10, &null_hi) != 0 || lib::DupAtLeast(said_fd, 10, &said_hi) != 0 ||
      lib::DupAtLeast(requests_fd, 10, &requests_hi) != 0 ||
      lib::DupAtLeast(answers_fd, 10, &answers_hi) != 0 || lib::Dup2(null_hi, 0) != 0 ||
      lib::Dup2(said_hi, 1) != 0 || lib::Dup2(said_hi, 2) != 0 || lib::Dup2(requests_hi, 3) != 0 ||
      lib::Dup2(answers_hi, 4) != 0 || lib::ChangeDir("/") != 0 || lib::CloseFrom(5) != 0) {
    lib::ExitNow(kChildNotTheUser);
  }
  if (lib::BecomeForGood(uid, gid, groups, address_space) != 0) lib::ExitNow(kChildNotTheUser);
  for (;;) {
    std::string frame;
    int err = lib::ReadFrame(3, kMaxRequest, false, {}, &frame);
    // The installer is done with it.
    if (err == lib::kFrameEnded) lib::ExitNow(0);
    if (err != 0) lib::ExitNow(kChildCannotAnswer);
    std::string record;
    try {
      // The request: its number, the work's, and the work's fields.
      std::string_view rest = frame;
      std::string number, work;
      std::vector<std::string> args;
      if (!lib::NextField(&rest, lib::kLengthDigits, &number) ||
          !lib::NextField(&rest, lib::kLengthDigits, &work)) {
        lib::ExitNow(kChildCannotAnswer);
      }
      while (!rest.empty()) {
        if (!lib::NextField(&rest, kMaxRequest, &args.emplace_back()))
          lib::ExitNow(kChildCannotAnswer);
      }
      uint64_t k = 0;
      if (!lib::ParseDecimal(work, &k) || k >= works.size()) lib::ExitNow(kChildCannotAnswer);
      std::string answer;
      works[static_cast<size_t>(k)](args, &answer);
      std::string said;
      if (lib::Rewind(1) == 0) (void)lib::ReadKeeping(1, &said, lib::kMaxRelayed);
      (void)lib::Empty(1);
      lib::AppendField(&record, number);
      lib::AppendField(&record, said);
      record.append(answer);
    } catch (const std::bad_alloc&) {
      lib::ExitNow(kChildOutOfMemory);
    } catch (...) {
      // Nothing may unwind into the installer's own code in this process.
      lib::ExitNow(kChildCannotAnswer);
    }
    std::string out;
    lib::AppendField(&out, record);
    if (lib::WriteAll(4, out) != 0) lib::ExitNow(kChildCannotAnswer);
  }
}

}  // namespace

Child::~Child() {
  End();
  if (pid_ < 0) return;
  int status = 0;
  bool ended = false;
  if (lib::WaitPid(pid_, true, &status, &ended) == 0 && !ended) {
    // Its work is done: whatever keeps it now is the user's doing.
    (void)lib::WaitChild(pid_, true, lib::Clock::now(), &status, nullptr);
  }
}

void Child::Start(uid_t uid, gid_t gid, uint64_t address_space, std::vector<Work> works) {
  uid_ = uid;
  lib::UniqueFd null, said, requests, answers;
  int err = lib::Open("/dev/null", O_RDONLY, 0, &null);
  if (err == 0) err = lib::MemFd("said", &said);
  if (err == 0) err = lib::SocketPair(&requests_, &requests);
  if (err == 0) err = lib::Pipe(&answers_, &answers);
  // The user's own groups, as a login of the user's gets them, looked up
  // here, in root's process, in root's own databases; never root's groups.
  // Without them the child has its group alone.
  std::vector<gid_t> groups;
  if (lib::GroupsOf(uid, gid, &groups) != 0) groups.assign(1, gid);
  pid_t pid = -1;
  if (err == 0) err = lib::Fork(&pid);
  if (err != 0) {
    requests_.reset();
    answers_.reset();
    failure_ = lib::Status::Error(Who() + "fork: " + lib::ErrnoText(err));
    return;
  }
  if (pid == 0) {
    Serve(uid, gid, groups, address_space, null.get(), said.get(), requests.get(), answers.get(),
          works);
  }
  // The child's ends close here: only the child may hold them, so that its
  // end ends its answers.
  pid_ = pid;
}

lib::Status Child::Ask(size_t work, const std::vector<std::string>& args,
                       const std::vector<FieldLimit>& limits, int time_limit_ms,
                       std::vector<std::string>* fields) {
  fields->clear();
  if (!failure_.ok()) return failure_;
  if (pid_ < 0) return lib::Status::Error(Who() + "not started");
  const lib::Clock::time_point deadline =
      lib::Clock::now() + std::chrono::milliseconds(time_limit_ms);
  // Anything the child says before it is asked is no answer; an end there
  // is the child's.
  bool ready = false;
  if (lib::WaitReadable(answers_.get(), 0, &ready) == 0 && ready) {
    char byte;
    size_t got = 0;
    if (lib::ReadSome(answers_.get(), &byte, 1, &got) == 0 && got == 0) {
      return Ended(deadline, time_limit_ms);
    }
    return Fail("malformed answer");
  }
  const std::string number = std::to_string(++asked_);
  std::string request, frame;
  lib::AppendField(&request, number);
  lib::AppendField(&request, std::to_string(work));
  for (const std::string& arg : args) lib::AppendField(&request, arg);
  lib::AppendField(&frame, request);
  // More than the child takes would only end it; nothing is sent.
  if (request.size() > kMaxRequest) {
    --asked_;
    return lib::Status::Error(Who() + "request too large");
  }
  // The send has the answer's deadline: a child that pi stopped takes no
  // more than the socket's buffer holds. A socket whose child has ended
  // refuses the request.
  if (int err = lib::SendAll(requests_.get(), frame, lib::LeftMs(deadline))) {
    if (err == ETIMEDOUT) return Fail(NoAnswer(time_limit_ms));
    return Ended(deadline, time_limit_ms);
  }
  std::string record;
  int err = lib::ReadFrame(answers_.get(), MostAnswer(limits), true, deadline, &record);
  if (err == ETIMEDOUT) return Fail(NoAnswer(time_limit_ms));
  if (err == lib::kFrameEnded) return Ended(deadline, time_limit_ms);
  std::string said;
  if (err != 0 || !CheckAnswer(record, number, limits, &said, fields)) {
    return Fail("malformed answer");
  }
  // What the child's programs said is the user's to forge: every line of it
  // is marked as relayed, so that none passes for an entry of the log.
  (void)lib::WriteAll(STDERR_FILENO, lib::Relayed(said));
  return lib::Status::OK();
}

lib::Status Child::Malformed() { return Fail("malformed answer"); }

std::string Child::Who() const { return "process as uid " + std::to_string(uid_) + ": "; }

void Child::End() {
  requests_.reset();
  answers_.reset();
}

lib::Status Child::Fail(const std::string& text) {
  failure_ = lib::Status::Error(Who() + text);
  End();
  if (pid_ >= 0) {
    int status = 0;
    (void)lib::WaitChild(pid_, true, lib::Clock::now(), &status, nullptr);
    pid_ = -1;
  }
  return failure_;
}

lib::Status Child::Ended(lib::Clock::time_point deadline, int limit_ms) {
  End();
  int status = 0;
  bool killed = false;
  lib::Status st = lib::WaitChild(pid_, true, deadline, &status, &killed);
  pid_ = -1;
  if (!st.ok()) return Fail(st.text());
  if (killed) return Fail(NoAnswer(limit_ms));
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildOutOfMemory) return Fail("out of memory");
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildNotTheUser) {
    return Fail("cannot become the user");
  }
  if (lib::Status end = lib::WaitStatusError(status); !end.ok()) return Fail(end.text());
  // It ended well, but without the answer.
  return Fail("malformed answer");
}

size_t MostAnswer(const std::vector<FieldLimit>& limits) {
  // The frame around the fields: the number, the relayed text, the lengths.
  size_t most = 3 * (lib::kLengthDigits + 1) + lib::kMaxRelayed;
  for (const FieldLimit& limit : limits) most += limit.max + lib::kLengthDigits + 1;
  return most;
}

bool CheckAnswer(std::string_view record, std::string_view number,
                 const std::vector<FieldLimit>& limits, std::string* said,
                 std::vector<std::string>* fields) {
  said->clear();
  fields->clear();
  std::vector<size_t> max = {lib::kLengthDigits, lib::kMaxRelayed};
  for (const FieldLimit& limit : limits) max.push_back(limit.max);
  std::vector<std::string> f;
  if (!lib::SplitFields(record, max, &f) || f[0] != number) return false;
  for (size_t k = 0; k < limits.size(); ++k) {
    if (limits[k].text && f[k + 2].find('\0') != std::string::npos) return false;
  }
  *said = std::move(f[1]);
  fields->assign(std::make_move_iterator(f.begin() + 2), std::make_move_iterator(f.end()));
  return true;
}

}  // namespace pichild

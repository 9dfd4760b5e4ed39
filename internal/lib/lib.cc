// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/lib.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <vector>

#include "internal/lib/log.h"
#include "internal/lib/run.h"

namespace lib {

void AppendField(std::string* answer, std::string_view field) {
  answer->append(std::to_string(field.size())).push_back(':');
  answer->append(field);
}

namespace {

// The longest length AppendField writes: 20 digits.
constexpr size_t kLengthDigits = 20;

// A decimal as AppendField writes a field's length: 1 to 20 digits, no
// sign, no blank.
bool ParseDecimal(std::string_view digits, uint64_t* len) {
  if (digits.empty() || digits.size() > kLengthDigits) return false;
  *len = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || *len > (UINT64_MAX - 9) / 10) return false;
    *len = *len * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Takes the next field, at most limit bytes long, off the front of *rest.
bool NextField(std::string_view* rest, size_t limit, std::string* field) {
  size_t colon = rest->find(':');
  uint64_t len = 0;
  if (colon == std::string_view::npos || !ParseDecimal(rest->substr(0, colon), &len)) return false;
  rest->remove_prefix(colon + 1);
  if (len > limit || len > rest->size()) return false;
  field->assign(rest->substr(0, len));
  rest->remove_prefix(len);
  return true;
}

}  // namespace

bool SplitFields(std::string_view answer, const std::vector<size_t>& max,
                 std::vector<std::string>* fields) {
  fields->clear();
  for (size_t limit : max) {
    std::string field;
    if (!NextField(&answer, limit, &field)) break;
    fields->push_back(std::move(field));
  }
  if (fields->size() == max.size() && answer.empty()) return true;
  fields->clear();
  return false;
}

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

// The end of a frame's input before the whole frame, and a frame that is
// none (a bad length, one past most, bytes after it).
constexpr int kFrameEnded = EPIPE;
constexpr int kFrameMalformed = EPROTO;

// Reads one frame (its length as AppendField writes it, then as many bytes)
// from fd into *body: until deadline when limited (ETIMEDOUT), and of at
// most most bytes. kFrameEnded when fd ends first, kFrameMalformed for a
// frame that is none or is followed by more in the same read.
int ReadFrame(int fd, size_t most, bool limited, Clock::time_point deadline, std::string* body) {
  body->clear();
  std::string in;
  size_t head = 0;  // the length and its colon, once read
  size_t want = 0;  // the whole frame's bytes
  char buf[65536];
  for (;;) {
    if (limited) {
      bool ready = false;
      if (int err = WaitReadable(fd, LeftMs(deadline), &ready)) return err;
      if (!ready) return ETIMEDOUT;
    }
    size_t got = 0;
    if (int err = ReadSome(fd, buf, sizeof buf, &got)) return err;
    if (got == 0) return kFrameEnded;
    in.append(buf, got);
    if (head == 0) {
      size_t colon = in.find(':');
      if (colon == std::string::npos) {
        if (in.size() > kLengthDigits) return kFrameMalformed;
        continue;
      }
      uint64_t len = 0;
      if (!ParseDecimal(std::string_view(in).substr(0, colon), &len) || len > most) {
        return kFrameMalformed;
      }
      head = colon + 1;
      want = head + static_cast<size_t>(len);
      in.reserve(want);
    }
    if (in.size() > want) return kFrameMalformed;
    if (in.size() == want) {
      body->assign(in, head);
      return 0;
    }
  }
}

// The child's side: sets itself up, becomes the user and answers requests
// until the installer closes their socket; never returns.
[[noreturn]] void Serve(uid_t uid, gid_t gid, uint64_t address_space, int null_fd, int said_fd,
                        int requests_fd, int answers_fd,
                        const std::vector<UserChild::Work>& works) {
  // Out of the installer's session, so no terminal is reachable from here.
  (void)NewSession();
  // Whatever numbers the four have (the installer may have been started
  // with a standard stream closed), they are moved out of the way first.
  int null_hi, said_hi, requests_hi, answers_hi;
  if (DupAtLeast(null_fd, 10, &null_hi) != 0 || DupAtLeast(said_fd, 10, &said_hi) != 0 ||
      DupAtLeast(requests_fd, 10, &requests_hi) != 0 ||
      DupAtLeast(answers_fd, 10, &answers_hi) != 0 || Dup2(null_hi, 0) != 0 ||
      Dup2(said_hi, 1) != 0 || Dup2(said_hi, 2) != 0 || Dup2(requests_hi, 3) != 0 ||
      Dup2(answers_hi, 4) != 0 || ChangeDir("/") != 0 || CloseFrom(5) != 0) {
    ExitNow(kChildNotTheUser);
  }
  if (BecomeForGood(uid, gid, address_space) != 0) ExitNow(kChildNotTheUser);
  for (;;) {
    std::string frame;
    int err = ReadFrame(3, kMaxRequest, false, {}, &frame);
    // The installer is done with it.
    if (err == kFrameEnded) ExitNow(0);
    if (err != 0) ExitNow(kChildCannotAnswer);
    std::string record;
    try {
      // The request: its number, the work's, and the work's fields.
      std::string_view rest = frame;
      std::string number, work;
      std::vector<std::string> args;
      if (!NextField(&rest, kLengthDigits, &number) || !NextField(&rest, kLengthDigits, &work)) {
        ExitNow(kChildCannotAnswer);
      }
      while (!rest.empty()) {
        if (!NextField(&rest, kMaxRequest, &args.emplace_back())) ExitNow(kChildCannotAnswer);
      }
      uint64_t k = 0;
      if (!ParseDecimal(work, &k) || k >= works.size()) ExitNow(kChildCannotAnswer);
      std::string answer;
      works[static_cast<size_t>(k)](args, &answer);
      std::string said;
      if (Rewind(1) == 0) (void)ReadKeeping(1, &said, kMaxRelayed);
      (void)Empty(1);
      AppendField(&record, number);
      AppendField(&record, said);
      record.append(answer);
    } catch (const std::bad_alloc&) {
      ExitNow(kChildOutOfMemory);
    } catch (...) {
      // Nothing may unwind into the installer's own code in this process.
      ExitNow(kChildCannotAnswer);
    }
    std::string out;
    AppendField(&out, record);
    if (WriteAll(4, out) != 0) ExitNow(kChildCannotAnswer);
  }
}

}  // namespace

UserChild::~UserChild() {
  End();
  if (pid_ < 0) return;
  int status = 0;
  bool ended = false;
  if (WaitPid(pid_, true, &status, &ended) == 0 && !ended) {
    // Its work is done: whatever keeps it now is the user's doing.
    (void)WaitChild(pid_, true, Clock::now(), &status, nullptr);
  }
}

void UserChild::Start(uid_t uid, gid_t gid, uint64_t address_space, std::vector<Work> works) {
  uid_ = uid;
  UniqueFd null, said, requests, answers;
  int err = Open("/dev/null", O_RDONLY, 0, &null);
  if (err == 0) err = MemFd("said", &said);
  if (err == 0) err = SocketPair(&requests_, &requests);
  if (err == 0) err = Pipe(&answers_, &answers);
  pid_t pid = -1;
  if (err == 0) err = Fork(&pid);
  if (err != 0) {
    requests_.reset();
    answers_.reset();
    failure_ = Status::Error(Who() + "fork: " + ErrnoText(err));
    return;
  }
  if (pid == 0) {
    Serve(uid, gid, address_space, null.get(), said.get(), requests.get(), answers.get(), works);
  }
  // The child's ends close here: only the child may hold them, so that its
  // end ends its answers.
  pid_ = pid;
}

Status UserChild::Ask(size_t work, const std::vector<std::string>& args,
                      const std::vector<FieldLimit>& limits, int time_limit_ms,
                      std::vector<std::string>* fields) {
  fields->clear();
  if (!failure_.ok()) return failure_;
  if (pid_ < 0) return Status::Error(Who() + "not started");
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(time_limit_ms);
  // Anything the child says before it is asked is no answer; an end there
  // is the child's.
  bool ready = false;
  if (WaitReadable(answers_.get(), 0, &ready) == 0 && ready) {
    char byte;
    size_t got = 0;
    if (ReadSome(answers_.get(), &byte, 1, &got) == 0 && got == 0) {
      return Ended(deadline, time_limit_ms);
    }
    return Fail("malformed answer");
  }
  const std::string number = std::to_string(++asked_);
  std::string request, frame;
  AppendField(&request, number);
  AppendField(&request, std::to_string(work));
  for (const std::string& arg : args) AppendField(&request, arg);
  AppendField(&frame, request);
  // More than the child takes would only end it; nothing is sent.
  if (request.size() > kMaxRequest) {
    --asked_;
    return Status::Error(Who() + "request too large");
  }
  // The send has the answer's deadline: a child that pi stopped takes no
  // more than the socket's buffer holds. A socket whose child has ended
  // refuses the request.
  if (int err = SendAll(requests_.get(), frame, LeftMs(deadline))) {
    if (err == ETIMEDOUT) return Fail(NoAnswer(time_limit_ms));
    return Ended(deadline, time_limit_ms);
  }
  // The frame around the fields: the number, the relayed text, the lengths.
  std::vector<size_t> max = {kLengthDigits, kMaxRelayed};
  size_t most = 3 * (kLengthDigits + 1) + kMaxRelayed;
  for (const FieldLimit& limit : limits) {
    max.push_back(limit.max);
    most += limit.max + kLengthDigits + 1;
  }
  std::string record;
  int err = ReadFrame(answers_.get(), most, true, deadline, &record);
  if (err == ETIMEDOUT) return Fail(NoAnswer(time_limit_ms));
  if (err == kFrameEnded) return Ended(deadline, time_limit_ms);
  std::vector<std::string> f;
  if (err != 0 || !SplitFields(record, max, &f) || f[0] != number) return Fail("malformed answer");
  for (size_t k = 0; k < limits.size(); ++k) {
    if (limits[k].text && f[k + 2].find('\0') != std::string::npos) {
      return Fail("malformed answer");
    }
  }
  // What the child's programs said is the user's to forge: none of it may
  // begin a line that could pass for an entry of the log.
  std::string relayed = PrintableLines(f[1]);
  if (!relayed.empty() && relayed.back() != '\n') relayed.push_back('\n');
  (void)WriteAll(STDERR_FILENO, relayed);
  fields->assign(std::make_move_iterator(f.begin() + 2), std::make_move_iterator(f.end()));
  return Status::OK();
}

Status UserChild::Malformed() { return Fail("malformed answer"); }

std::string UserChild::Who() const { return "process as uid " + std::to_string(uid_) + ": "; }

void UserChild::End() {
  requests_.reset();
  answers_.reset();
}

Status UserChild::Fail(const std::string& text) {
  failure_ = Status::Error(Who() + text);
  End();
  if (pid_ >= 0) {
    int status = 0;
    (void)WaitChild(pid_, true, Clock::now(), &status, nullptr);
    pid_ = -1;
  }
  return failure_;
}

Status UserChild::Ended(Clock::time_point deadline, int limit_ms) {
  End();
  int status = 0;
  bool killed = false;
  Status st = WaitChild(pid_, true, deadline, &status, &killed);
  pid_ = -1;
  if (!st.ok()) return Fail(st.text());
  if (killed) return Fail(NoAnswer(limit_ms));
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildOutOfMemory) return Fail("out of memory");
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildNotTheUser) {
    return Fail("cannot become the user");
  }
  if (Status end = WaitStatusError(status); !end.ok()) return Fail(end.text());
  // It ended well, but without the answer.
  return Fail("malformed answer");
}

}  // namespace lib

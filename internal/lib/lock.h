// SPDX-License-Identifier: GPL-3.0-or-later
// The lock that keeps runs of the installer apart: an exclusive flock(2) on
// a regular file of root's, held for as long as its descriptor stays open,
// so that the kernel drops it with the process however that ends.
#ifndef INTERNAL_LIB_LOCK_H_
#define INTERNAL_LIB_LOCK_H_

#include <functional>
#include <string>

#include "internal/lib/status.h"
#include "internal/lib/sys.h"

namespace lib {

// Takes an exclusive lock on the regular file at path, creating it 0600, and
// keeps it while *fd stays open. When another holder has it, on_wait runs
// once and the call waits for the lock. A link at path is refused, and so is
// anything else that is not a regular file ("open PATH: not a regular file").
Status LockFile(const std::string& path, UniqueFd* fd, const std::function<void()>& on_wait);

}  // namespace lib

#endif  // INTERNAL_LIB_LOCK_H_

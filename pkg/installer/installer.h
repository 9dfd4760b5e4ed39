// SPDX-License-Identifier: GPL-3.0-or-later
// The path table: the five entries of /home/pi that every run brings into a
// fixed state, in a fixed order. Install stops at the first failure, logs it
// once, and leaves what was done before it in place.
//
// /home/pi is opened once (it stands in root's /home) and every entry is
// reached from that descriptor without following a link, checked for its
// kind and changed through its own descriptor, so nothing pi renames or
// swaps meanwhile can turn a change onto another file. printer.cfg's
// template is read by pi's child of the run (pichild::GlobalPi), so it can
// only be what pi may read; root writes what comes back.
#ifndef PKG_INSTALLER_INSTALLER_H_
#define PKG_INSTALLER_INSTALLER_H_

#include <string>

#include "internal/lib/status.h"
#include "internal/pichild/pichild.h"

namespace installer {

// Runs the path table; on failure logs "Install: err: " and the error's text,
// and returns the error.
lib::Status Install();

// The work of pi's child for pichild::Request::kTemplate: reads the
// template at path and answers with the read's error and the file's bytes.
pichild::Template TemplateWork(const std::string& path);

}  // namespace installer

#endif  // PKG_INSTALLER_INSTALLER_H_

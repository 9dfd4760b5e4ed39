// SPDX-License-Identifier: GPL-3.0-or-later
// bench_startup: the installer stopped at the top of its main. The targets
// built from this file link the installer's own main.cc (with its main
// renamed, so that it is linked but never called) and its libraries exactly
// as the installer does, so the program loads and relocates the same shared
// libraries and runs the same static initialisers; then this main returns.
// Timing a run of it gives the installer's start-up from exec to main, plus
// the cost of creating and ending a process that every program pays.
int main() { return 0; }

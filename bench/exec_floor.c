// SPDX-License-Identifier: GPL-3.0-or-later
// exec_floor: a static C program that returns at once. Starting it and
// waiting for it costs what any process costs to be created, to exec and to
// exit, and nothing more; the start-up benchmark subtracts it from the
// installer's start-up to leave what the installer's own loading costs.
int main(void) { return 0; }

// What a console program needs to end the way it did on its first desktop target.
#pragma once

// Shows everything printed so far, then keeps the program open until it is ended from outside,
// without using the processor (see stay_open.h: it tells a waiting test harness so). Never returns.
[[noreturn]] void keep_console_open();

// Lets a program carry on after a bounded function refuses its input (an over-long line), as it
// does on hosts whose bounded functions only report the error. Where the runtime would end the
// program instead, this installs a handler that lets the call return its error.
void survive_bound_violations();

// The record of what simulated lines do, for whoever watches the board from outside.
#pragma once

namespace applibs {

// Appends "<milliseconds> <gpio> <value>" to the file named by $APPLIBS_GPIO_TRACE, if set. The
// time comes from a monotonic clock; the line is written at once, so a reader sees it while the
// application runs.
void trace_gpio_value(int gpio, int value);

}  // namespace applibs

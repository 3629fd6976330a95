// The application's manifest: what the board lets the application use.
#pragma once

namespace applibs {

// Whether the manifest grants the GPIO line. A manifest that cannot be read or is malformed grants
// nothing; the reason goes to the debug log.
bool manifest_grants_gpio(int gpio);

}  // namespace applibs

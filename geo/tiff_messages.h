#pragma once

namespace skylay {

// Turns off libtiff's own error and warning printing: failures reach the user as the
// program's one-line messages instead.
void silenceTiffMessages();

}  // namespace skylay

/*
 * Replaces libtiff's process-wide message handlers with null, which makes it drop the messages.
 */
#include "geo/tiff_messages.h"

#include <tiffio.h>

namespace skylay {

void silenceTiffMessages() {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
}

}  // namespace skylay

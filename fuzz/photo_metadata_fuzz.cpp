// libFuzzer target: any photo header, through the same parser readPhotoMetadata uses (the XMP
// key search and the EXIF GPS directory walk).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "prep/photo_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  try {
    skylay::parsePhotoMetadata(header, "fuzz.jpg", true);
  } catch (const std::invalid_argument&) {  // a value that is no number
  } catch (const std::out_of_range&) {      // a number beyond double
  }
  return 0;
}

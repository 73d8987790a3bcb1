#pragma once
#include <string>
#include <string_view>

#include "model/colmap_model.h"

namespace skylay {

// Reads dir/cameras.bin, dir/images.bin and dir/points3D.bin (COLMAP's own output) with the
// rules of the text reader. Throws "cannot open " + path, or "bad COLMAP model " + path +
// ": " + what when a file is cut short, holds impossible counts, or a camera, pose or point
// that no reconstruction holds (sizes or focal lengths not positive, values not finite, a
// quaternion of norm 0).
Model readColmapBinary(const std::string& dir, Tracks tracks = Tracks::Count);

// The same from the three files' bytes; dir names them in messages.
Model parseColmapBinary(std::string_view cameras, std::string_view images,
                        std::string_view points, const std::string& dir, Tracks tracks);

// The text model of dir when it has cameras.txt, else its binary model.
Model readColmapModel(const std::string& dir, Tracks tracks = Tracks::Count);

}  // namespace skylay

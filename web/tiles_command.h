#pragma once

namespace skylay {

// skylay tiles <ortho.tif> <out_dir> [--zoom MIN-MAX] [--format png|jpeg] [--threads N]
// [--align-block]: XYZ web map tiles of an orthophoto and a viewer that opens from disk.
int runTiles(int argc, char** argv);

}  // namespace skylay

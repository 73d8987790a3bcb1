/*
 * Copies the tags of the current directory into a plain struct, whose predicates then compare them
 * with libtiff's constants.
 */
#include "geo/tiff_layout.h"

#include <tiffio.h>

namespace skylay {

bool TiffLayout::contiguousRgba8() const {
  return samples == 4 && bits == 8 && planar == PLANARCONFIG_CONTIG && format == SAMPLEFORMAT_UINT;
}

bool TiffLayout::deflateWithPredictor() const {
  return (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE) &&
         predictor == PREDICTOR_HORIZONTAL;
}

TiffLayout readTiffLayout(TIFF* tif) {
  TiffLayout l;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height);
  l.tiled = TIFFIsTiled(tif);
  if (l.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &l.tileLength);
  }
  // The Defaulted getter supplies the TIFF default for an absent tag, for example 1 sample of 1
  // bit, where the plain getter used above leaves the field at its initial 0.
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &l.compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &l.predictor);
  return l;
}

}  // namespace skylay

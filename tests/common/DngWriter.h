// A small uncompressed DNG written by libtiff, for the camera raw tests and the raw fuzz target's
// seeds (Debian installs no camera raw file): an RGGB mosaic of 12-bit samples, or 16-bit linear RGB.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zorvtest {

// Samples: Height rows of Width (linear RGB: 3 x Width) values.
inline bool WriteDng(const std::string& name, int w, int h, const std::vector<uint16_t>& samples,
              bool linearRgb = false) {
    TIFF* t = TIFFOpen(name.c_str(), "w");
    if (!t) return false;
    const uint8_t version[4] = {1, 4, 0, 0};
    const uint16_t dims[2] = {2, 2};
    const uint8_t cfa[4] = {0, 1, 1, 2};
    const float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, linearRgb ? 3 : 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, linearRgb ? 34892 : 32803); // linear raw or colour filter array
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(h));
    TIFFSetField(t, TIFFTAG_MAKE, "Zorv");
    TIFFSetField(t, TIFFTAG_MODEL, "Test Sensor");
    TIFFSetField(t, TIFFTAG_DNGVERSION, version);
    TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Zorv Test Sensor");
    if (!linearRgb) {
        TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, dims);
        TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, cfa);
    }
    TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, matrix);
    const uint32_t white = linearRgb ? 65535 : 4095;
    TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, &white);
    for (int y = 0; y < h; ++y)
        if (TIFFWriteScanline(
                t, const_cast<uint16_t*>(samples.data() + size_t(y) * size_t(w) * (linearRgb ? 3 : 1)),
                uint32_t(y), 0) < 0) {
            TIFFClose(t);
            return false;
        }
    TIFFClose(t);
    return true;
}

} // namespace zorvtest

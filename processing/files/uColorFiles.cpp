// Reading, classifying and measuring the files of a stack from files; the folder search and the
// dark and flat averages.
#include "files/uColorFiles.h"

#include <fmt/printf.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#include "stack/uColorStack.h"
#include "uFitsReader.h"
#include "uMediaReader.h"
#include "uStarDetect.h"
#include "uTranslate.h"

namespace {

// Default is returned for an empty text, trailing characters or a number beyond 32 bits, so a
// missing NAXIS3 reads as one plane.
int32_t ParseAxis(const std::string& Text, int32_t Default) {
    const std::string t = TrimText(Text);
    int32_t v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return Default;
    return v;
}

// The header keywords of a FITS file; XISF and RAW files have no FITS header to scan (a RAW file
// would be read to its end once per keyword looking for one).
void ReadKeywords(TColorFileInfo& Info, std::string& Type, int32_t& Planes) {
    const std::string& name = Info.FileName;
    Type.clear();
    Planes = 1;
    if (IsXisfOrRawFile(name)) return;
    Info.Filter = ReadFitsKeyword(name, "FILTER");
    std::string exposure = ReadFitsKeyword(name, "EXPTIME");
    // EXPOSURE is consulted only when EXPTIME is missing or blank; without either the exposure is
    // 0.
    if (TrimText(exposure).empty()) exposure = ReadFitsKeyword(name, "EXPOSURE");
    Info.Exposure = ParseFitsFloat(exposure, 0);
    Info.DateObs = ReadFitsKeyword(name, "DATE-OBS");
    Info.Width = ParseAxis(ReadFitsKeyword(name, "NAXIS1"), 0);
    Info.Height = ParseAxis(ReadFitsKeyword(name, "NAXIS2"), 0);
    Type = AsciiLowerCase(ReadFitsKeyword(name, "IMAGETYP"));
    Planes = ParseAxis(ReadFitsKeyword(name, "NAXIS3"), 1);
}

// A non-empty Note is the sign of refusal: ReadColorFileInfo sets Use from it. The checks go from
// colour frame to calibration frame to channel, and the first that applies writes the Note. XISF
// and RAW files arrive with an empty type and one plane, so only the channel check can refuse
// them.
void Classify(TColorFileInfo& Info, bool Measure, int32_t MinStars, bool NoChannelNeeded) {
    const std::string& name = Info.FileName;
    std::string type;
    int32_t planes = 1;
    ReadKeywords(Info, type, planes);

    if (planes >= 2) {
        Info.Note = Translate("color (composite) frame");
    } else if (type.find("dark") != std::string::npos || type.find("flat") != std::string::npos ||
               type.find("bias") != std::string::npos) {
        Info.Note = Translate("calibration frame (") + type + ")";
    } else {
        TColorChannel ch = ccL;
        const std::string folder = FileNameOnly(FolderOf(name));
        // The sources are tried from the most to the least specific, and the first hit fills ch:
        // the FILTER keyword, the file name, then the name of the folder directly above. For
        // "/data/Ha/a.fits" that folder name is "Ha".
        if (FilterToChannel(Info.Filter, ch) || ChannelFromFileName(FileNameOnly(name), ch) ||
            FilterToChannel(folder, ch)) {
            Info.HasChannel = true;
            Info.Channel = ch;
        } else if (!NoChannelNeeded) {
            Info.Note = Translate("unknown filter ") + "\"" + Info.Filter + "\"";
        }
    }
    // Refused files are not loaded, which saves decoding and star detection.
    if (!Measure || !Info.Note.empty()) return;
    TQXFrame frame;
    LoadImageFile(name, frame);
    // The size of the decoded frame replaces the header's; for XISF and RAW files it is the first
    // size known.
    Info.Width = frame.Width;
    Info.Height = frame.Height;
    TStarArray stars;
    TDetectStats stats;
    DetectStars(stars, frame, stats, 100, 6.0);
    Info.Stars = int32_t(stars.size());
    // The median width counts only with enough stars, and at least one even when MinStars is 0;
    // otherwise Fwhm keeps its default while Stars still tells the number found.
    if (Info.Stars >= std::max(MinStars, 1)) Info.Fwhm = stats.MedianFwhm;
    Info.Measured = true;
}

} // namespace

std::string FileNameOnly(const std::string& FileName) {
    const size_t p = FileName.rfind('/');
    // A name that ends in '/' gives an empty text.
    return p == std::string::npos ? FileName : FileName.substr(p + 1);
}

std::string FolderOf(const std::string& FileName) {
    const size_t p = FileName.rfind('/');
    return p == std::string::npos ? std::string() : FileName.substr(0, p);
}

void ReadColorFileInfo(TColorFileInfo& Info, const std::string& FileName, bool Measure, int32_t MinStars,
                       bool NoChannelNeeded) {
    // A reused record must not carry over values of an earlier file.
    Info = TColorFileInfo{};
    Info.FileName = FileName;
    try {
        RequireRegularFile(FileName);
        Classify(Info, Measure, MinStars, NoChannelNeeded);
    } catch (const std::exception& e) {
        Info.Note = e.what();
        // Without a text the Note would stay empty and the line below would mark the unreadable
        // file as usable.
        if (Info.Note.empty()) Info.Note = Translate("cannot be read");
    }
    Info.Use = Info.Note.empty();
}

bool IsStackableImageName(const std::string& FileName) {
    const std::string name = AsciiLowerCase(FileNameOnly(FileName));
    const size_t dot = name.rfind('.');
    // The extension runs from the last dot and includes it: "M31.Light.FIT" gives ".fit".
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    return ext == ".fits" || ext == ".fit" || ext == ".fts" || IsXisfOrRawFile(FileName);
}

void FindFitsFiles(const std::string& Folder, std::vector<std::string>& List) {
    FindFilesInTree(Folder, IsStackableImageName, List);
}

bool BuildMaster(const std::vector<std::string>& Files, const std::string& Name, TQXFrame& Out,
                 std::vector<std::string>& Log, const TFileStackProgress& Progress) {
    const auto goOn = [&](size_t Done, const std::string& File) {
        // Without a callback the work goes on to the end.
        return !Progress || Progress(int32_t(Done), int32_t(Files.size()), File);
    };
    if (Files.empty()) return false;
    if (Files.size() == 1) {
        if (!goOn(0, Files[0])) return false;
        LoadImageFile(Files[0], Out);
        Log.push_back(fmt::sprintf("%s: %s (%d × %d)", Name, FileNameOnly(Files[0]), Out.Width, Out.Height));
        return true;
    }
    // Doubles: a float sum of hundreds of 16-bit frames no longer holds every integer exactly,
    // which moves the rounded mean by one.
    std::vector<double> sums;
    TQXFrame frame;
    int32_t accepted = 0;
    for (size_t j = 0; j < Files.size(); ++j) {
        // A stop after the first file leaves Out holding that single frame, not an average, so
        // callers have to go by the return value.
        if (!goOn(j, Files[j])) return false;
        LoadImageFile(Files[j], frame);
        // The first file sets the size and channel count that later ones must match, and Out keeps
        // its other frame values too. It is accepted whenever it loads, and a failed load raises,
        // so accepted is at least 1 at the division below.
        if (accepted == 0) {
            Out.Assign(frame);
            sums.assign(size_t(frame.SampleCount()), 0.0);
        } else if (frame.Width != Out.Width || frame.Height != Out.Height || frame.Channels != Out.Channels) {
            Log.push_back(fmt::sprintf(Translate("%s: %s has a different size (%d × %d), skipped"), Name,
                                       FileNameOnly(Files[j]), frame.Width, frame.Height));
            continue;
        }
        const uint16_t* s = frame.Data.data();
        for (size_t i = 0; i < sums.size(); ++i)
            sums[i] += s[i];
        ++accepted;
    }
    uint16_t* d = Out.Data.data();
    // Two frames with 2 and 3 sum to 5, and 2.5 rounds to 2; with 3 and 4 the mean 3.5 rounds to
    // 4.
    for (size_t i = 0; i < sums.size(); ++i)
        d[i] = uint16_t(std::clamp(std::nearbyint(sums[i] / accepted), 0.0, 65535.0));
    Log.push_back(fmt::sprintf(
        TranslatePlural("%s: average of %d frame (%d × %d)", "%s: average of %d frames (%d × %d)", accepted),
        Name, accepted, Out.Width, Out.Height));
    return true;
}

/*
 * Writes a stack to a binary stream and restores it from one. The layout is a plain sequence
 * without field tags: header values, reference stars, four float arrays, then the measured stars,
 * so WriteStackState and ReadStackState must keep exactly the same order and widths. On reading,
 * TStateReader tracks how many bytes remain and throws on bad data; ReadStackState turns the
 * exceptions into an error text. A failed read can leave the caller's data partly overwritten, so
 * it must not be used then.
 */
#include "stack/uLiveStackState.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/printf.h>

#include "uCommon.h"
#include "uTranslate.h"

// Values are copied between memory and stream byte for byte, with no swapping.
static_assert(std::endian::native == std::endian::little, "the state file is little-endian");

// Mean and M2 hold one value per pixel and channel, Count and WeightSum one per pixel shared by
// the channels: 100 x 50 x 3 gives 15000 floats in each of the first two and 5000 in each of the
// others. Scale is not touched.
void TStackArrays::Allocate(int32_t W, int32_t H, int32_t C) {
    const size_t Pixels = size_t(W) * size_t(H);
    Width = W;
    Height = H;
    Channels = C;
    Mean.assign(Pixels * size_t(C), 0.0f);
    M2.assign(Pixels * size_t(C), 0.0f);
    Count.assign(Pixels, 0.0f);
    WeightSum.assign(Pixels, 0.0f);
}

void TStackArrays::Clear() {
    Width = Height = Channels = 0;
    Mean = {};
    M2 = {};
    Count = {};
    WeightSum = {};
}

namespace {

// Six bytes without a terminator, so it is written and compared by size, not as a string.
const char kMagic[6] = {'Q', 'X', 'S', 'T', 'K', '1'};

// Callers name T explicitly, which fixes the width in the file even if a field's own type changes.
template <class T> void Put(std::ostream& Out, T Value) {
    Out.write(reinterpret_cast<const char*>(&Value), sizeof(T));
}

// Each record holds six doubles in bytes 0 to 47 and the saturation flag in byte 48; the zeroed
// buffer gives any remaining bytes a defined value.
void PutStars(std::ostream& Out, const TStarArray& Stars) {
    Put<int32_t>(Out, int32_t(Stars.size()));
    for (const TStar& S : Stars) {
        char Rec[kStackStateStarSize] = {};
        const double V[6] = {S.X, S.Y, S.Peak, S.Flux, S.HFR, S.FWHM};
        std::memcpy(Rec, V, sizeof(V));
        Rec[48] = S.Saturated ? 1 : 0;
        Out.write(Rec, sizeof(Rec));
    }
}

// No length is stored; the reader derives it from the width, height and channel count in the
// header.
void PutFloats(std::ostream& Out, const std::vector<float>& V) {
    Out.write(reinterpret_cast<const char*>(V.data()), std::streamsize(V.size() * sizeof(float)));
}

// Reads from a stream whose remaining length is known, so every count in the file is checked
// against it before anything of that size is allocated.
class TStateReader {
public:
    // Needs a seekable stream. If the position can't be told, FLeft stays 0 and the first read
    // fails as a file that ends too early.
    explicit TStateReader(std::istream& In) : FIn(In) {
        const auto Start = In.tellg();
        In.seekg(0, std::ios::end);
        const auto End = In.tellg();
        In.seekg(Start);
        FLeft = (Start < 0 || End < Start) ? 0 : int64_t(End - Start);
    }
    int64_t Left() const { return FLeft; }
    void Bytes(void* Dest, int64_t N) {
        if (N > FLeft) throw Exception(Translate("the file ends too early"));
        FIn.read(static_cast<char*>(Dest), std::streamsize(N));
        if (FIn.gcount() != std::streamsize(N)) throw Exception(Translate("the file ends too early"));
        FLeft -= N;
    }
    template <class T> T Get() {
        T V;
        Bytes(&V, sizeof(T));
        return V;
    }
    double Finite() {
        const double V = Get<double>();
        if (!std::isfinite(V)) throw Exception(Translate("a value of the file is not a number"));
        return V;
    }
    void Stars(TStarArray& Stars) {
        const int32_t N = Get<int32_t>();
        // The count is widened before multiplying, so a huge one can't wrap past the check and
        // reach resize.
        if (N < 0 || int64_t(N) * kStackStateStarSize > FLeft)
            throw Exception(Translate("a star count is out of range"));
        Stars.resize(size_t(N));
        for (TStar& S : Stars) {
            char Rec[kStackStateStarSize];
            Bytes(Rec, sizeof(Rec));
            double V[6];
            std::memcpy(V, Rec, sizeof(V));
            S.X = V[0];
            S.Y = V[1];
            S.Peak = V[2];
            S.Flux = V[3];
            S.HFR = V[4];
            S.FWHM = V[5];
            S.Saturated = Rec[48] != 0;
        }
    }
    void Floats(std::vector<float>& V, int64_t N) {
        if (N * 4 > FLeft) throw Exception(Translate("the file ends too early"));
        V.resize(size_t(N));
        Bytes(V.data(), N * 4);
    }

private:
    std::istream& FIn;
    int64_t FLeft = 0;
};

} // namespace

void WriteStackState(std::ostream& Out, const TStackStateData& D) {
    WriteStackState(Out, D, D.Arrays);
}

// Geometry and pixels come from A and D.Arrays is ignored, so a caller can save arrays held
// elsewhere without copying them into D.
void WriteStackState(std::ostream& Out, const TStackStateData& D, const TStackArrays& A) {
    Out.write(kMagic, sizeof(kMagic));
    Put<int32_t>(Out, A.Width);
    Put<int32_t>(Out, A.Height);
    Put<int32_t>(Out, A.Channels);
    Put<int32_t>(Out, A.Scale);
    Put<int32_t>(Out, D.Frames);
    Put<int32_t>(Out, D.Rejected);
    Put<double>(Out, D.TotalExposure);
    Put<double>(Out, D.RefFwhm);
    Put<int64_t>(Out, D.TotalRejectedPixels);
    // Three slots are written whatever the channel count, keeping later offsets fixed; a
    // one-channel stack stores its background, 0, 0.
    for (int c = 0; c < 3; ++c)
        Put<double>(Out, c < A.Channels ? D.RefBackground[c] : 0.0);
    Put<double>(Out, D.RefNoise);
    Put<double>(Out, D.LastTransform.A);
    Put<double>(Out, D.LastTransform.B);
    Put<double>(Out, D.LastTransform.Tx);
    Put<double>(Out, D.LastTransform.Ty);
    Put<double>(Out, D.RefExposure);
    Put<int32_t>(Out, D.RefGain);
    Put<int32_t>(Out, D.RefOffset);
    Put<int32_t>(Out, D.RefBinX);
    Put<int32_t>(Out, D.RefBinY);
    Put<double>(Out, D.RefDateObs);
    PutStars(Out, D.RefStars);
    PutFloats(Out, A.Mean);
    PutFloats(Out, A.M2);
    PutFloats(Out, A.Count);
    PutFloats(Out, A.WeightSum);
    PutStars(Out, D.RefMeasured);
    // Stream errors stick, so one test here covers the writes above.
    if (!Out) throw Exception(Translate("the stack state could not be written"));
}

bool ReadStackState(std::istream& In, TStackStateData& D, std::string& ErrorText) {
    ErrorText.clear();
    try {
        TStateReader R(In);
        char Magic[6] = {};
        if (R.Left() < int64_t(sizeof(Magic))) throw Exception(Translate("file is not a saved stack state"));
        R.Bytes(Magic, sizeof(Magic));
        if (std::memcmp(Magic, kMagic, sizeof(Magic)) != 0)
            throw Exception(Translate("file is not a saved stack state"));
        // Declarators in one declaration are evaluated left to right, so the reads follow the file
        // order; as arguments of a single call they would not be ordered.
        const int32_t W = R.Get<int32_t>(), H = R.Get<int32_t>(), C = R.Get<int32_t>(), S = R.Get<int32_t>();
        if (C != 1 && C != 3) throw Exception(fmt::sprintf(Translate("unsupported channel count %d"), C));
        if (S != 1 && S != 2) throw Exception(fmt::sprintf(Translate("unsupported stack scale %d"), S));
        // Each side is tested alone first, because two negative sides, such as -2 and -3, would
        // give a positive product.
        if (W < 1 || H < 1 || W > TQXFrame::kMaxSamples || H > TQXFrame::kMaxSamples ||
            int64_t(W) * H * C > TQXFrame::kMaxSamples)
            throw Exception(fmt::sprintf(Translate("stack size %d x %d x %d not supported"), W, H, C));
        D.Frames = R.Get<int32_t>();
        D.Rejected = R.Get<int32_t>();
        D.TotalExposure = R.Finite();
        D.RefFwhm = R.Get<double>(); // NaN when the reference's FWHM was unknown
        D.TotalRejectedPixels = R.Get<int64_t>();
        if (D.Frames < 0 || D.Rejected < 0 || D.TotalRejectedPixels < 0 || D.TotalExposure < 0)
            throw Exception(Translate("a counter of the file is negative"));
        if (D.Frames > kStackStateMaxFrames || D.Rejected > kStackStateMaxFrames)
            throw Exception(Translate("a counter of the file is out of range"));
        for (double& B : D.RefBackground)
            B = R.Finite();
        D.RefNoise = R.Finite();
        TStackTransform& T = D.LastTransform;
        T.A = R.Finite();
        T.B = R.Finite();
        T.Tx = R.Finite();
        T.Ty = R.Finite();
        // With A and B both zero the transform would collapse the whole frame onto one point.
        if (T.A * T.A + T.B * T.B == 0) throw Exception(Translate("the saved transform is degenerate"));
        D.RefExposure = R.Get<double>();
        D.RefGain = R.Get<int32_t>();
        D.RefOffset = R.Get<int32_t>();
        D.RefBinX = R.Get<int32_t>();
        D.RefBinY = R.Get<int32_t>();
        D.RefDateObs = R.Get<double>();
        R.Stars(D.RefStars);
        // 64-bit, as the byte total below can exceed 32 bits. For 100 x 50 x 3 it is 5000 * (3 * 2
        // + 2) * 4 = 160000 bytes.
        const int64_t N = int64_t(W) * H;
        // All four arrays must fit before the first is allocated.
        if (N * (C * 2 + 2) * 4 > R.Left()) throw Exception(Translate("the file ends too early"));
        TStackArrays& A = D.Arrays;
        A.Width = W;
        A.Height = H;
        A.Channels = C;
        A.Scale = S;
        R.Floats(A.Mean, N * C);
        R.Floats(A.M2, N * C);
        R.Floats(A.Count, N);
        R.Floats(A.WeightSum, N);
        // Empties a list left in a reused D, since the tail below may not fill it.
        D.RefMeasured.clear();
        // Older files end here; the fine fit then waits for the next reset.
        if (R.Left() >= 4) {
            const int32_t M = R.Get<int32_t>();
            // A count of zero, or one too large for the remaining bytes, leaves the list empty and
            // the load still succeeds.
            if (M >= 1 && int64_t(M) * kStackStateStarSize <= R.Left()) {
                // Steps back over the count so that Stars can read it again. A new reader is
                // needed because R has already deducted those four bytes.
                In.seekg(-4, std::ios::cur);
                TStateReader Tail(In);
                Tail.Stars(D.RefMeasured);
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, which would otherwise report the
        // library's own wording.
        ErrorText = Translate("not enough memory for the saved stack");
    } catch (const std::exception& E) {
        ErrorText = E.what();
    }
    return false;
}

// Capture to files: the names of captured frames, videos, snapshots and settings files from the
// user's templates, and the capture session, a frame sink that queues every frame and writes it
// on a thread of its own (one FITS file per frame, or one SER video), so the camera never waits
// for the disk. A FITS file is completed on a second thread (its data synced, then its name
// given, then the folder synced) while the writer already writes the next frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uFitsWriter.h"
#include "uFrame.h"
#include "uSerWriter.h"
#include "uWorkerThread.h"

struct TCaptureSettings {
    int32_t Format = 0; // 0 one FITS file per frame, 1 one SER video
    std::string Folder;
    std::string SubfolderTemplate;
    std::string FileTemplate;
    int32_t LimitKind = 0; // 0 none, 1 frames, 2 seconds
    double LimitValue = 0;
    // The queue may always hold this much (below 1 means 1024); beyond it, frames are queued as
    // long as the machine keeps memory free, so a disk that keeps up on average loses nothing.
    int32_t MemoryMB = 1024;
    TFitsMeta Meta;
    std::string CameraText;
};

struct TCaptureStats {
    int64_t Received = 0;
    int64_t Written = 0;
    int64_t Dropped = 0;
    int64_t Queued = 0;
    int64_t BytesWritten = 0;
    double ElapsedSec = 0;
    double Progress = -1;
    std::string LastFile;
    std::string Error;
    bool Finished = false;
};

// Trims bytes up to 32 at both ends and keeps only letters, digits, bytes of 128 and above,
// blanks and . _ - + , @; every other byte becomes "_", so that no shell or file system reads
// more into the name. An empty result, "." and ".." give "_" (they would name the folder itself
// or its parent).
std::string SanitizeFileName(const std::string& Text);
// The first word of the image type ("Light" when empty), sanitised.
std::string FrameTypeWord(const std::string& ImageType);
// The template with its tokens replaced; Frame may be null, which leaves the frame tokens as typed.
std::string ExpandFileTemplate(const std::string& Template, const TCaptureSettings& Settings, TDateTime Time,
                               const TQXFrame* Frame);
// Folder, subfolders and file part of a capture, without extension. Raises Exception "Enter a
// folder for captures." for a blank folder.
std::string BuildCaptureBaseName(const TCaptureSettings& Settings, TDateTime Time, const TQXFrame* Frame);
// Base + Extension, or Base_2 + Extension, Base_3 ... whichever is the first free name.
std::string UniqueFileName(const std::string& Base, const std::string& Extension);
// Whether anything (also a dangling link) has this name.
bool CaptureNameTaken(const std::string& Name);
// The memory the system can still give without swapping (MemAvailable of /proc/meminfo), in
// bytes; -1 when it cannot be read.
int64_t AvailableMemoryBytes();

// Writes Frame as "<base>_snapshot.fits" (made unique) and returns the name; raises on failure.
std::string SaveSnapshot(const TQXFrame& Frame, const TCaptureSettings& Settings);
// Text of a ".CameraSettings.txt" file (CR LF line ends), numbers in the process's locale.
std::string BuildCameraSettingsText(const TCaptureSettings& Settings, TDateTime StartLocal,
                                    const TQXFrame& First);

using TCaptureFileEvent =
    std::function<void(const std::string& FileName, const TQXFrame& Frame, const TFitsMeta& Meta)>;

class TCaptureSession;

// The session's writer, a 4 MiB thread.
class TCaptureThread : public TWorkerThread {
public:
    explicit TCaptureThread(TCaptureSession& ASession) : TWorkerThread(4194304), Session(ASession) {}
    ~TCaptureThread() override { WaitFor(); }

protected:
    void Execute() override;

private:
    TCaptureSession& Session;
};

// The session's second stage for FITS files, a 4 MiB thread.
class TCaptureFinishThread : public TWorkerThread {
public:
    explicit TCaptureFinishThread(TCaptureSession& ASession) : TWorkerThread(4194304), Session(ASession) {}
    ~TCaptureFinishThread() override { WaitFor(); }

protected:
    void Execute() override;

private:
    TCaptureSession& Session;
};

class TCaptureSession : public TFrameSink {
public:
    // Starts the writer at once; nothing is written and no folder is made before the first frame.
    // StartLocal is the local start time used in names; NaN takes the current time.
    explicit TCaptureSession(const TCaptureSettings& Settings,
                             std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real(),
                             TDateTime StartLocal = std::numeric_limits<double>::quiet_NaN());
    ~TCaptureSession() override;
    TCaptureSession(const TCaptureSession&) = delete;
    TCaptureSession& operator=(const TCaptureSession&) = delete;

    bool Consume(TQXFrame& Frame) override;
    // Asks the writer to end once the queue is written and returns at once; GetStats().Finished
    // tells when it has.
    void RequestStop();
    // RequestStop, then waits until the writer has ended.
    void Stop();
    void SetMeta(const TFitsMeta& Meta);
    void GetStats(TCaptureStats& Stats);
    // Called on the session's thread that completes the FITS files, after each file has its
    // name; set it before the first frame arrives.
    void SetOnFileWritten(TCaptureFileEvent Event);
    TDateTime StartTime() const { return FStartTime; }
    // What the queue asks when it grows beyond the settings' MemoryMB (AvailableMemoryBytes
    // unless replaced); set it before the first frame arrives.
    void SetMemoryProbe(std::function<int64_t()> Available);
    // Memory the queue leaves to the rest of the machine.
    static constexpr int64_t kMemoryReserve = int64_t(512) << 20;

private:
    friend class TCaptureThread;
    friend class TCaptureFinishThread;
    // A FITS file whose data is written under its temporary name, waiting for the second stage.
    struct TUnnamedFits {
        std::string Tmp, File;
        std::unique_ptr<TQXFrame> Frame;
        TFitsMeta Meta;
        TCaptureFileEvent OnWritten;
    };
    // FITS files written ahead of the second stage at most: bounds the files without a name.
    static constexpr size_t kMaxUnnamed = 2;

    void WriterLoop();
    // Writes the frame; a FITS frame is handed on to the second stage with its frame.
    void WriteOne(std::unique_ptr<TQXFrame>& Frame, const TFitsMeta& Meta);
    void FinisherLoop();
    // Takes back a frame that is done with: its bytes leave the queue, the frame goes to the pool.
    void Release(std::unique_ptr<TQXFrame> Frame);
    void SetError(const std::string& Text);
    // Whether Bytes more can be queued beyond FCap and leave kMemoryReserve free (under FLock).
    bool MemoryFreeFor(int64_t Bytes);
    void CloseSer();

    std::shared_ptr<TWorkerClock> FClock;
    std::mutex FLock; // guards everything up to the writer-side state
    TEvent FWake{false, false};
    TCaptureSettings FSettings;
    int64_t FCap = 0;
    std::vector<std::unique_ptr<TQXFrame>> FQueue; // oldest first, FQueueHead is the next one
    std::vector<TFitsMeta> FQueueMeta;
    size_t FQueueHead = 0;
    std::vector<std::unique_ptr<TQXFrame>> FPool;
    int64_t FPoolBytes = 0; // kept to FCap: a stall that queued gigabytes does not keep them
    std::function<int64_t()> FAvailable = AvailableMemoryBytes;
    bool FMemoryRead = false;
    int64_t FAvailAtRead = -1, FQueuedAtRead = 0; // MemAvailable and the queue when it was read
    int64_t FQueuedBytes = 0, FReceived = 0, FWritten = 0, FDropped = 0, FBytesWritten = 0;
    int64_t FFirstTick = 0, FEndTick = 0;
    TDateTime FStartTime = 0;
    bool FLimitReached = false, FStopRequested = false, FWriterFinished = false;
    int32_t FInCopy = 0; // frames Consume is copying outside the lock, already counted
    std::vector<TUnnamedFits> FUnnamed; // oldest first
    bool FCompleting = false;           // the second stage is completing a file taken from it
    bool FUnnamedEnd = false;           // the writer has handed on its last file
    TEvent FUnnamedWake{false, false};  // a file was handed on, or the end
    TEvent FUnnamedRoom{false, false};  // a file was completed
    std::string FError, FLastFile;
    TCaptureFileEvent FOnFileWritten;
    // Writer-side state, touched by the writer thread only.
    TCaptureSettings FWriterSettings;
    std::string FBaseName;
    std::unique_ptr<TSerWriter> FSer;
    int32_t FSerPart = 0;
    int64_t FNumbered = 0; // frames the writer has given a number
    bool FSettingsWritten = false;
    std::unique_ptr<TCaptureFinishThread> FFinisher;
    std::unique_ptr<TCaptureThread> FThread;
};

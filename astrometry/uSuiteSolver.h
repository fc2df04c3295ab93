// The suite's own plate solver behind ASTAP's command line (the program ZorvSolve):
//   ZorvSolve -f <image> [-fov <deg>] [-ra <h> -spd <deg>] [-r <deg>] [-z <n>] [-update] [-o <base>]
// It writes ASTAP's result files <base>.ini (PLTSOLVD, CRPIX1/2, CRVAL1/2, CD1_1..CD2_2, ERROR,
// WARNING) and <base>.wcs. When an ASTAP with a star database is installed it becomes that ASTAP
// (same arguments, same process, so that a caller's kill reaches it); otherwise it solves with
// astrometry.net's solve-field and the index files that solve-field's configuration names, with
// the hints of the arguments and a bounded search radius, in a work folder of its own.
#pragma once

#include <string>
#include <vector>

struct TSuiteSolveArgs {
    std::string Image;
    std::string OutBase; // the image without its extension when -o is not given
    double FovDeg = 0;   // height of the field; 0: not given
    bool HasHint = false;
    double RaHours = 0;
    double SpdDeg = 0;     // south pole distance: declination + 90
    double RadiusDeg = 30; // search radius around the hint
    int Downsample = 0;
    bool Update = false; // write the solution into the FITS header
};

// The usage text of --help.
std::string SuiteSolveUsage();
// True for -h, --help, -help and -?.
bool WantsSuiteSolveHelp(const std::vector<std::string>& Args);
// False with a message naming the argument when the command line cannot be used: an argument
// that is no option, an option without its value, a number that is none or out of range. Options
// of ASTAP's command line that this solver has no use for are taken and ignored.
bool ParseSuiteSolveArgs(const std::vector<std::string>& Args, TSuiteSolveArgs& Out, std::string& Error);

// Empty when Path is an image the solver can hand on: a FITS file with a 2-D image (Height its
// NAXIS2) or a PNG, JPEG, TIFF, GIF or PNM picture (Height 0); else the message of the result file.
// Kind: "fits", "png", "jpg", "tif", "gif" or "pnm".
std::string CheckSolveImage(const std::string& Path, std::string& Kind, long& Height);

// solve-field passes the names it is given to its helpers through a shell: a path it sees must
// consist of letters, digits and / . _ + , @ - only.
bool IsPlainPath(const std::string& Path);

// The folders that solve-field's configuration file adds with add_path (Debian: /usr/share/astrometry)
// and the index files (index-*) in them, sorted.
std::vector<std::string> AstrometryIndexFolders(const std::string& ConfigFile = "/etc/astrometry.cfg");
std::vector<std::string> AstrometryIndexFiles(const std::string& ConfigFile = "/etc/astrometry.cfg");

// The marker that every work folder of this program holds: the process id of its run.
inline constexpr const char* kSolveWorkMarker = ".zorvsolve-work";
// Removes the work folders zorvsolve-* in Folder that an earlier run made (its marker inside)
// and could not remove because it was killed with its whole process group; a folder without the
// marker, of another user or of a run still alive is left alone.
void RemoveStaleSolveWorkFolders(const std::string& Folder);

// The whole program; Argv[0] is the program's own path. The exit code: 0 solved, 1 not solved
// (or an error told in <base>.ini), 2 a command line that cannot be used.
int RunSuiteSolver(const std::vector<std::string>& Argv);

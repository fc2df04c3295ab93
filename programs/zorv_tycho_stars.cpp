// Build tool: ZorvRidAro's default star file from the Tycho-2 stars of astrometry.net's index
// files, so that a machine with only Debian's packages renders real stars.
//
//   zorv_tycho_stars <out.zorvstars> <index.fits>...
//
// query-starkd lists the stars of each index file. Its text listing carries the magnitude MAG_VT
// but prints positions with six significant digits (up to 3.6" off), while its FITS table gives
// full positions but writes the magnitude column very slowly; so both are asked and joined row by
// row (the same query lists the same stars in the same order, which is checked). The index files
// of the different scales sample the same catalogue, so a star listed by several of them is kept
// once. The stars go through the star-list import, so the file is the one a user would get by
// importing the list by hand.
//
// Without query-starkd or without index files the build goes on: the tool removes a star file of
// an earlier build (it would no longer match what is installed) and says why.
#include "RidAroCatalogs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct TListedStar {
    double RA, Dec, Mag;
};

// Runs query-starkd with Args, its standard output into OutFile. True when it ended with 0.
bool RunQuery(const std::vector<std::string>& Args, const std::string& OutFile) {
    std::vector<char*> argv;
    for (const std::string& a : Args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool OnPath(const std::string& Program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && ::access((fs::path(d) / Program).c_str(), X_OK) == 0) return true;
    return false;
}

// "RA, Dec, MAG_VT" rows of the text listing; lines starting with '#' and the search banner are
// not rows.
std::vector<TListedStar> ReadListing(const std::string& File) {
    std::ifstream in(File);
    std::vector<TListedStar> rows;
    for (std::string line; std::getline(in, line);) {
        TListedStar s{};
        if (line.empty() || line[0] == '#') continue;
        if (std::sscanf(line.c_str(), "%lf, %lf, %lf", &s.RA, &s.Dec, &s.Mag) == 3) rows.push_back(s);
    }
    return rows;
}

double BigEndianDouble(const unsigned char* p) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i)
        u = (u << 8) | p[i];
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

// The RA and DEC columns (degrees, 1D) of the binary table that query-starkd -o writes.
std::vector<std::pair<double, double>> ReadFitsPositions(const std::string& File) {
    std::ifstream in(File, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + File);
    auto card = [](const std::string& Block, size_t At) { return Block.substr(At, 80); };
    // A card's value: the text between quotes, or what stands before the comment.
    auto value = [](const std::string& Card) {
        std::string v = Card.substr(10);
        const size_t open = v.find_first_not_of(' ');
        if (open != std::string::npos && v[open] == '\'') {
            const size_t close = v.find('\'', open + 1);
            v = v.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        } else {
            v = v.substr(0, v.find('/'));
        }
        const size_t b = v.find_first_not_of(' '), e = v.find_last_not_of(' ');
        return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
    };
    // Header of one HDU: its cards up to END, the stream then at the start of its data.
    auto header = [&](std::vector<std::string>& Cards) {
        Cards.clear();
        std::string block(2880, ' ');
        for (;;) {
            if (!in.read(block.data(), 2880)) throw std::runtime_error("short FITS header in " + File);
            for (size_t at = 0; at < 2880; at += 80) {
                Cards.push_back(card(block, at));
                if (Cards.back().rfind("END ", 0) == 0 || Cards.back() == std::string("END").append(77, ' '))
                    return;
            }
        }
    };
    std::vector<std::string> cards;
    header(cards); // primary HDU, no data
    header(cards);
    int64_t rowBytes = 0, rows = 0;
    std::vector<std::string> types, forms;
    for (const std::string& c : cards) {
        const std::string key = c.substr(0, 8);
        if (key == "NAXIS1  ") rowBytes = std::stoll(value(c));
        if (key == "NAXIS2  ") rows = std::stoll(value(c));
        if (key.rfind("TTYPE", 0) == 0 || key.rfind("TFORM", 0) == 0) {
            const size_t n = size_t(std::stoul(key.substr(5)));
            auto& list = key[1] == 'T' ? types : forms;
            if (list.size() < n) list.resize(n);
            list[n - 1] = value(c);
        }
    }
    int64_t offset = 0, raAt = -1, decAt = -1;
    for (size_t i = 0; i < forms.size(); ++i) {
        const std::string& f = forms[i];
        size_t digits = 0;
        while (digits < f.size() && std::isdigit(static_cast<unsigned char>(f[digits])))
            ++digits;
        const int64_t repeat = digits ? std::stoll(f.substr(0, digits)) : 1;
        const char code = digits < f.size() ? f[digits] : '?';
        const int64_t size = code == 'D' || code == 'K'   ? 8
                             : code == 'E' || code == 'J' ? 4
                             : code == 'I'                ? 2
                                                          : 1;
        if (i < types.size() && types[i] == "RA" && code == 'D') raAt = offset;
        if (i < types.size() && types[i] == "DEC" && code == 'D') decAt = offset;
        offset += repeat * size;
    }
    if (raAt < 0 || decAt < 0 || offset != rowBytes) throw std::runtime_error("no RA / DEC table in " + File);
    std::vector<unsigned char> data(size_t(rowBytes * rows));
    if (!in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size())))
        throw std::runtime_error("short FITS table in " + File);
    std::vector<std::pair<double, double>> out(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) {
        const unsigned char* row = data.data() + r * rowBytes;
        out[size_t(r)] = {BigEndianDouble(row + raAt), BigEndianDouble(row + decAt)};
    }
    return out;
}

// Every star of one index file, positions exact, magnitudes from MAG_VT.
std::vector<TListedStar> QueryIndex(const std::string& Index, const std::string& Work) {
    const std::string listing = Work + ".txt", table = Work + ".fits";
    const std::vector<std::string> whole = {"query-starkd", "-r", "0", "-d", "0", "-R", "180"};
    std::vector<std::string> text = whole, fits = whole;
    text.insert(text.end(), {"-t", "MAG_VT", Index});
    fits.insert(fits.end(), {"-o", table, Index});
    if (!RunQuery(text, listing) || !RunQuery(fits, "/dev/null"))
        throw std::runtime_error("query-starkd failed on " + Index);
    std::vector<TListedStar> stars = ReadListing(listing);
    const auto exact = ReadFitsPositions(table);
    fs::remove(listing);
    fs::remove(table);
    if (stars.size() != exact.size())
        throw std::runtime_error("query-starkd listed " + std::to_string(stars.size()) +
                                 " stars and tabled " + std::to_string(exact.size()) + " in " + Index);
    for (size_t i = 0; i < stars.size(); ++i) {
        // Six significant digits: at most 0.0005 degrees apart, whatever the quadrant.
        if (std::fabs(stars[i].RA - exact[i].first) > 1e-3 ||
            std::fabs(stars[i].Dec - exact[i].second) > 1e-3)
            throw std::runtime_error("the listing and the table of " + Index + " differ at row " +
                                     std::to_string(i + 1));
        stars[i].RA = exact[i].first;
        stars[i].Dec = exact[i].second;
    }
    return stars;
}

int Skip(const std::string& Out, const std::string& Why) {
    std::error_code ec;
    fs::remove(Out, ec);
    std::cout << "zorv_tycho_stars: no " << fs::path(Out).filename().string() << " (" << Why
              << "); ZorvRidAro's Sky page says so\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: zorv_tycho_stars <out.zorvstars> <index.fits>...\n";
        return 2;
    }
    const std::string out = argv[1];
    std::vector<std::string> indexes;
    for (int i = 2; i < argc; ++i)
        if (fs::is_regular_file(argv[i])) indexes.push_back(argv[i]);
    if (indexes.empty()) return Skip(out, "no Tycho-2 index files of astrometry.net installed");
    if (!OnPath("query-starkd")) return Skip(out, "query-starkd of astrometry.net is not installed");
    const std::string work = out + ".part";
    try {
        std::ofstream csv(work + ".csv", std::ios::trunc);
        csv << "RA,Dec,VTmag\n";
        std::unordered_set<uint64_t> seen;
        char line[96];
        for (const std::string& index : indexes) {
            for (const TListedStar& s : QueryIndex(index, work)) {
                // One star of the catalogue has the same position in every index file.
                const auto ra = uint64_t(std::llround(s.RA * 3.6e6)),
                           dec = uint64_t(std::llround(s.Dec * 3.6e6));
                if (!seen.insert((ra << 32) ^ (dec & 0xffffffffu)).second) continue;
                std::snprintf(line, sizeof line, "%.9f,%.9f,%.3f\n", s.RA, s.Dec, s.Mag);
                csv << line;
            }
        }
        csv.close();
        if (!csv) throw std::runtime_error("cannot write " + work + ".csv");
        TStarCsvSpec spec;
        spec.Sep = ',';
        spec.SkipLines = 1;
        int32_t written = 0, skipped = 0;
        std::string error;
        const bool ok = ImportStarCsv(work + ".csv", out, spec, written, skipped, error);
        fs::remove(work + ".csv");
        if (!ok) throw std::runtime_error(error);
        std::cout << "zorv_tycho_stars: " << written << " Tycho-2 stars from " << indexes.size()
                  << " index files into " << out << "\n";
        return skipped == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "zorv_tycho_stars: " << e.what() << "\n";
        std::error_code ec;
        for (const char* ext : {".txt", ".fits", ".csv"})
            fs::remove(work + ext, ec);
        return 1;
    }
}

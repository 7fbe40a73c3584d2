/*
 * Saves the fixture's table to a scratch file and restores it, then feeds the reader hand-made
 * files, good and bad. A saved file is a time-stamp line followed by one line per record, with the
 * bytes other than newlines shifted by one constant. The tests learn that shift from a file just
 * saved instead of fixing it, so save() has to run before write_lines() can imitate the writer.
 * Restored tables belong to the test, which deletes them.
 */
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "FairShareTestSupport.h"

using namespace fstest;

namespace {
int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

std::string read_all(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A file of these plain lines, each shifted as the writer stores it.
std::string write_lines(const std::string& path, const std::vector<std::string>& lines, int shift) {
    std::string out;
    for (const std::string& l : lines) {
        // Widening the byte as unsigned keeps the sum free of sign trouble, and the cast back to
        // char keeps it modulo 256.
        for (char c : l) out += static_cast<char>(static_cast<unsigned char>(c) + shift);
        out += '\n';
    }
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned. No lines at all still make a file, an empty one.
    std::ofstream(path, std::ios::binary) << out;
    return path;
}

// Null means a file that could not be opened as well as one the reader refused.
FairShareHashtable* restore(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    FairShareHashtable* t = cmFairShareHashtable::restoreFromFile(f, "restored");
    std::fclose(f);
    return t;
}
}  // namespace

class FairShareSaveFile : public FairShareFixture {
protected:
    coretest::ScratchDir dir_{"zvfairshare"};
    std::string path(const char* n) { return dir_.path() + "/" + n; }
    std::string save() {
        std::string p = path("saved");
        FILE* f = std::fopen(p.c_str(), "w");
        // saveToFile answers 0 on success. The file stays open for the caller to close, and
        // closing flushes it before the path is handed out.
        EXPECT_EQ(table_->saveToFile(f), 0);
        std::fclose(f);
        return p;
    }
    // The writer's shift, read from the first byte of line 1 (a digit).
    int shift_of(const std::string& file) { return static_cast<unsigned char>(file[0]) - static_cast<unsigned char>(std::to_string(now())[0]); }
};

TEST_F(FairShareSaveFile, RoundTripKeepsNamesTypesAndUsage) {
    int64_t t = now();
    merge("node1", {{"alice", 0, 1234.5, 0.25, t}, {"staff", 1, 1e-7, 3e9, t}});
    std::string p = save();
    std::string bytes = read_all(p);
    // One newline for the time stamp and one for each of the two records.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 3);
    // shift_of can come out negative, so it is brought into 0 to 255. A stored byte 10 for the
    // digit '1' (49) would give -39, and so 217.
    int shift = (shift_of(bytes) + 256) % 256;
    EXPECT_NE(shift, 0);
    // Every byte but the newlines is shifted; the newlines are plain.
    std::string plain;
    for (char c : bytes) {
        if (c == '\n') {
            plain += c;
            continue;
        }
        // Undoes the shift modulo 256: with shift 217, a stored 10 gives -207, which wraps to 49,
        // the digit '1'.
        unsigned char u = static_cast<unsigned char>(static_cast<unsigned char>(c) - shift);
        EXPECT_TRUE(u >= 32 && u <= 126);
        EXPECT_NE(static_cast<unsigned char>(c), 0);
        plain += static_cast<char>(u);
    }
    EXPECT_NE(plain.find("\nalice 0 1234."), std::string::npos) << plain;

    // Wait a second so that the save's time stamp lies in the past.
    sleep(1);
    FairShareHashtable* r = restore(p);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->size(), 2);
    FairShareData* a = r->do_find("USER_alice");
    ASSERT_NE(a, nullptr);
    EXPECT_NEAR(a->fs_cpu, 1234.5, 0.01);
    EXPECT_NEAR(a->fs_jxu, 0.25, 1e-4);
    EXPECT_EQ(a->restore_mark, -1);
    FairShareData* g = r->do_find("GROUP_staff");
    ASSERT_NE(g, nullptr);
    // 1000 in 3e9 is about one part in three million.
    EXPECT_NEAR(g->fs_jxu, 3e9, 1e3);
    // Record lines hold no stamp of their own: both records take the one from the file's first
    // line.
    EXPECT_GE(a->fs_time_stamp, t);
    EXPECT_EQ(a->fs_time_stamp, g->fs_time_stamp);
    delete r;
}

TEST_F(FairShareSaveFile, EmptyTableSavesOneLineAndRestoresEmpty) {
    std::string p = save();
    std::string bytes = read_all(p);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 1);
    sleep(1);
    FairShareHashtable* r = restore(p);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size(), 0);
    delete r;
}

TEST_F(FairShareSaveFile, ShiftedLinesAndRefusedFiles) {
    // Learn the writer's shift from a saved file.
    std::string probe = read_all(save());
    int shift = (shift_of(probe) + 256) % 256;
    // The stamp must be above 0 and not ahead of the clock, or the file is refused whatever its
    // records hold.
    std::string past = std::to_string(now() - 100);

    // A short group line restores with 0 c-node seconds after a full line.
    FairShareHashtable* ok = restore(write_lines(path("ok"), {past, "alice 0 10 20", "staff 1 35.5"}, shift));
    ASSERT_NE(ok, nullptr);
    // The comparison is exact although the stamp is 100 seconds old: restoring does not age the
    // usage.
    EXPECT_EQ(ok->do_find("GROUP_staff")->fs_cpu, 35.5);
    EXPECT_EQ(ok->do_find("GROUP_staff")->fs_jxu, 0.0);
    EXPECT_EQ(ok->do_find("USER_alice")->fs_jxu, 20.0);
    EXPECT_EQ(ok->do_find("USER_alice")->fs_time_stamp, now() - 100);
    delete ok;

    // The first entry of lines is the time stamp. The first three cases fail on it or on its
    // absence; the later ones have a good stamp and fail on a record.
    struct Bad {
        std::vector<std::string> lines;
        const char* why;
    } bad[] = {
        {{}, "empty file"},
        {{"0"}, "time stamp 0"},
        {{std::to_string(now() + 5)}, "time stamp in the future"},
        {{past, "alice 2 10 20"}, "type 2"},
        {{past, "alice 0 -1 20"}, "negative cpu"},
        {{past, "alice 0 1 -2"}, "negative jxu"},
        {{past, "alice 0 nan 2"}, "cpu not a number"},
        {{past, "alice 0 inf 2"}, "infinite cpu"},
        {{past, "alice 0 1e999 2"}, "cpu out of range"},
        {{past, "alice 0 1 nan"}, "jxu not a number"},
        {{past, "alice 0 1 -inf"}, "infinite jxu"},
        {{past, "alice"}, "no space"},
        {{past, "alice 0"}, "nothing after the type"},
        {{past, "al\x01ice 0 1 2"}, "unprintable name"},
        {{past, "alice 0 1 2", "bob 9 1 1"}, "one bad line of several"},
    };
    for (const Bad& b : bad) {
        std::string p = write_lines(path("bad"), b.lines, shift);
        FairShareHashtable* r = restore(p);
        // EXPECT lets the remaining cases run after a failure, and the delete then frees the table
        // that should not have been returned.
        EXPECT_EQ(r, nullptr) << b.why;
        delete r;
    }
    // Unshifted text does not read.
    EXPECT_EQ(restore(write_lines(path("plain"), {past, "alice 0 1 2"}, 0)), nullptr);
}

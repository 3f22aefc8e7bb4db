// pelstation's plain parts: the choice of adapters from a list and the
// options, the child's lines written and read back, the outcomes' names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "adapter_selection.h"
#include "child_protocol.h"
#include "station_outcome.h"

namespace {

struct Listed {
    const char* serial;
    const char* description;
    const char* path;
};

// Entries keep the list's order. snprintf copies each string, truncated to its field and always
// terminated. Locations run 0x11, 0x12, … by position, so no two entries share one.
std::vector<AdapterEntry> adapters(std::initializer_list<Listed> list) {
    std::vector<AdapterEntry> out;
    int k = 0;
    for (const Listed& l : list) {
        AdapterEntry e{};
        std::snprintf(e.serial, sizeof e.serial, "%s", l.serial);
        std::snprintf(e.description, sizeof e.description, "%s", l.description);
        std::snprintf(e.path, sizeof e.path, "%s", l.path);
        std::snprintf(e.location, sizeof e.location, "0x%X", 0x11 + k++);
        out.push_back(e);
    }
    return out;
}

// first and second index the listed adapters a refusal names: the one without a serial number, or
// the two sharing one. serial indexes the asked-for serials, and alike indexes the listed adapter
// whose serial differs from the asked one only in letter case.
struct SelectionCase {
    const char* name;
    std::vector<AdapterEntry> listed;
    bool vendor_busy;
    bool all;
    const char* match;
    std::vector<const char*> serials;
    Refusal refusal;
    std::vector<std::string> chosen;  // serial numbers, in order
    int first, second, serial, alike;  // what the refusal names; -1 where nothing
};

// The tty adapter sits between the two bench cables, so a match on "Bench" must skip the middle
// entry.
const auto BENCH = adapters({{"PEL001", "Bench cable 1", "D2XX"},
                             {"GPS01", "GPS receiver", "/dev/ttyUSB0"},
                             {"PEL003", "Bench cable 3", "D2XX"}});

std::vector<SelectionCase> selection_cases() {
    // Chosen adapters come in list order, not asked order, and a match and serials add up. "-" and
    // "\r", like "[" and "{", differ by 0x20 as letter cases do, yet are not letters, so no alike
    // is named. An adapter without a serial refuses the batch only when it would be chosen. While
    // the vendor library is busy, a serial that is not listed is appended after the listed ones.
    std::vector<SelectionCase> cases = {
        {"all", BENCH, false, true, nullptr, {}, Refusal::None, {"PEL001", "GPS01", "PEL003"}, -1, -1, -1, -1},
        {"all_matching", BENCH, false, true, "Bench", {}, Refusal::None, {"PEL001", "PEL003"}, -1, -1, -1, -1},
        {"by_serial_in_list_order", BENCH, false, false, nullptr, {"PEL003", "PEL001"}, Refusal::None,
         {"PEL001", "PEL003"}, -1, -1, -1, -1},
        {"match_and_serial", BENCH, false, true, "Bench", {"GPS01"}, Refusal::None,
         {"PEL001", "GPS01", "PEL003"}, -1, -1, -1, -1},
        {"serial_missing", BENCH, false, false, nullptr, {"PEL001", "PEL009"}, Refusal::SerialMissing, {},
         -1, -1, 1, -1},
        {"serial_in_another_case", BENCH, false, false, nullptr, {"pel003"}, Refusal::SerialMissing, {},
         -1, -1, 0, 2},
        {"digits_have_no_case", adapters({{"PEL-1", "", "D2XX"}}), false, false, nullptr, {"PEL\r1"},
         Refusal::SerialMissing, {}, -1, -1, 0, -1},
        {"brackets_have_no_case", adapters({{"PEL[1", "", "D2XX"}}), false, false, nullptr, {"PEL{1"},
         Refusal::SerialMissing, {}, -1, -1, 0, -1},
        {"nothing_listed", {}, false, true, nullptr, {}, Refusal::NoneFound, {}, -1, -1, -1, -1},
        {"nothing_matches", BENCH, false, true, "Lab", {}, Refusal::NoneFound, {}, -1, -1, -1, -1},
        {"no_serial_number", adapters({{"PEL001", "", "D2XX"}, {"", "", "/dev/ttyUSB1"}}), false, true,
         nullptr, {}, Refusal::NoSerial, {}, 1, -1, -1, -1},
        {"no_serial_number_not_chosen", adapters({{"PEL001", "", "D2XX"}, {"", "", "/dev/ttyUSB1"}}),
         false, false, nullptr, {"PEL001"}, Refusal::None, {"PEL001"}, -1, -1, -1, -1},
        {"shared_serial", adapters({{"PEL001", "", "D2XX"}, {"PEL002", "", "D2XX"}, {"PEL001", "", "/dev/ttyUSB2"}}),
         false, false, nullptr, {"PEL001"}, Refusal::SharedSerial, {}, 0, 2, -1, -1},
        {"vendor_busy_all", BENCH, true, true, nullptr, {}, Refusal::VendorBusyAll, {}, -1, -1, -1, -1},
        {"vendor_busy_by_name", adapters({{"TTY01", "", "/dev/ttyUSB0"}}), true, false, nullptr,
         {"PEL001", "TTY01"}, Refusal::None, {"TTY01", "PEL001"}, -1, -1, -1, -1},
    };
    // A full list: every adapter the list can hold is taken.
    std::vector<AdapterEntry> full;
    std::vector<std::string> serials;
    // Fills exactly ADAPTER_LIST_CAPACITY entries named S00, S01, … with empty description and
    // path, so "all" must take every one of them without a TooMany refusal.
    for (uint32_t i = 0; i < ADAPTER_LIST_CAPACITY; ++i) {
        AdapterEntry e{};
        std::snprintf(e.serial, sizeof e.serial, "S%02u", static_cast<unsigned>(i));
        full.push_back(e);
        serials.push_back(e.serial);
    }
    static_assert(ADAPTER_LIST_CAPACITY <= MAX_DEVICES, "a full list fits one batch");
    cases.push_back({"full_list", full, false, true, nullptr, {}, Refusal::None, serials, -1, -1, -1, -1});
    return cases;
}

TEST(AdapterSelection, ChoosesOrRefusesAsTheTableSays) {
    for (const SelectionCase& c : selection_cases()) {
        SCOPED_TRACE(c.name);
        BatchOptions options;
        options.all = c.all;
        options.match = c.match;
        for (const char* s : c.serials) options.serials[options.serial_count++] = s;
        // Static, so one object serves every case. The checks below therefore rely on
        // select_adapters rewriting every field they read, including chosen_count and the indexes.
        static Selection s;
        select_adapters(c.listed.data(), static_cast<uint32_t>(c.listed.size()), c.vendor_busy,
                        options, &s);
        ASSERT_EQ(s.refusal, c.refusal);
        if (c.refusal == Refusal::None) {
            std::vector<std::string> chosen;
            // chosen holds indexes into s.adapters, the selection's own list, which can hold
            // entries that c.listed lacks.
            for (int i = 0; i < s.chosen_count; ++i) chosen.push_back(s.adapters[s.chosen[i]].serial);
            EXPECT_EQ(chosen, c.chosen);
        }
        if (c.first >= 0) {
            EXPECT_EQ(static_cast<int>(s.first), c.first);
        }
        if (c.second >= 0) {
            EXPECT_EQ(static_cast<int>(s.second), c.second);
        }
        // serial and alike are checked in every case, so -1 must be what select_adapters leaves
        // when it names nothing.
        EXPECT_EQ(s.serial, c.serial);
        EXPECT_EQ(s.alike, c.alike);
    }
}

TEST(AdapterSelection, SerialsAskedForByNameWhileTheVendorIsBusyAreTriedOverD2xx) {
    const auto listed = adapters({{"TTY01", "", "/dev/ttyUSB0"}});
    BatchOptions options;
    options.serials[options.serial_count++] = "PEL001";
    static Selection s;
    // The vendor library is busy and PEL001 is not listed, yet it is taken as a D2XX entry with
    // location "-".
    select_adapters(listed.data(), 1, true, options, &s);
    ASSERT_EQ(s.refusal, Refusal::None);
    ASSERT_EQ(s.chosen_count, 1);
    const AdapterEntry& a = s.adapters[s.chosen[0]];
    EXPECT_STREQ(a.serial, "PEL001");
    EXPECT_STREQ(a.path, "D2XX");
    EXPECT_STREQ(a.location, "-");
    // Not while it is free: an adapter not listed is not there.
    select_adapters(listed.data(), 1, false, options, &s);
    EXPECT_EQ(s.refusal, Refusal::SerialMissing);
}

TEST(AdapterSelection, StatusOfEachRefusal) {
    // Only TooMany maps to the usage status and only None to done; every other refusal reports
    // that no adapter was available.
    const std::pair<Refusal, int> table[] = {
        {Refusal::None, STATUS_DONE},          {Refusal::VendorBusyAll, STATUS_NO_ADAPTER},
        {Refusal::NoSerial, STATUS_NO_ADAPTER}, {Refusal::SharedSerial, STATUS_NO_ADAPTER},
        {Refusal::TooMany, STATUS_USAGE},      {Refusal::SerialMissing, STATUS_NO_ADAPTER},
        {Refusal::NoneFound, STATUS_NO_ADAPTER},
    };
    for (const auto& [refusal, status] : table) EXPECT_EQ(refusal_status(refusal), status);
}

TEST(StationOutcome, EveryNameReadsBackAsItsOutcome) {
    const char* names[] = {"ImageMissing", "ImageCorrupt", "LinkError",   "Declined",
                           "UserAbort",    "Completed",    "SignatureRefused", "Skipped",
                           "NotStarted",   "StartFailed",  "Crashed",     "Killed"};
    // Relies on StationOutcome's values 0 to 11 following the order of names. back starts as
    // Killed so that a parse which writes nothing is caught for every name but the last.
    for (int i = 0; i < 12; ++i) {
        const auto outcome = static_cast<StationOutcome>(i);
        EXPECT_STREQ(outcome_name(outcome), names[i]);
        StationOutcome back = StationOutcome::Killed;
        ASSERT_TRUE(outcome_from_name(names[i], &back)) << names[i];
        EXPECT_EQ(back, outcome);
    }
    StationOutcome unchanged = StationOutcome::Completed;
    // Names are matched case-sensitively, and a failed parse leaves its output untouched.
    EXPECT_FALSE(outcome_from_name("completed", &unchanged));
    EXPECT_FALSE(outcome_from_name("", &unchanged));
    EXPECT_EQ(unchanged, StationOutcome::Completed);
    EXPECT_EQ(station_outcome(UpdateOutcome::Completed), StationOutcome::Completed);
    EXPECT_EQ(station_outcome(UpdateOutcome::Declined), StationOutcome::Declined);
    EXPECT_EQ(station_outcome(UpdateOutcome::ImageCorrupt), StationOutcome::ImageCorrupt);
}

// Sets only kind. The unreached case relies on the other fields' defaults reading as LinkError,
// zero counts and an empty path.
ChildEvent event(ChildEventKind kind) {
    ChildEvent e;
    e.kind = kind;
    return e;
}

TEST(ChildProtocol, LinesAsWrittenAndReadBack) {
    ChildEvent versions = event(ChildEventKind::Versions);
    const int v[4] = {1, 5, 255, 255};
    std::memcpy(versions.version, v, sizeof v);
    ChildEvent block = event(ChildEventKind::Block);
    block.number = 3;
    block.count = 24;
    ChildEvent refused = block;
    refused.kind = ChildEventKind::Refused;
    ChildEvent end = event(ChildEventKind::End);
    end.outcome = StationOutcome::SignatureRefused;
    end.judged = 25;
    end.resent = 1;
    std::snprintf(end.path, sizeof end.path, "/dev/ttyUSB4");
    ChildEvent unreached = event(ChildEventKind::End);  // no adapter reached: "-"
    const std::pair<ChildEvent, const char*> table[] = {
        {versions, "@versions 1 5 255 255\n"},
        {event(ChildEventKind::Erasing), "@erasing\n"},
        {event(ChildEventKind::Erased), "@erased\n"},
        {block, "@block 3 24\n"},
        {refused, "@refused 3 24\n"},
        {end, "@end SignatureRefused 25 1 /dev/ttyUSB4\n"},
        {unreached, "@end LinkError 0 0 -\n"},
    };
    for (const auto& [e, text] : table) {
        SCOPED_TRACE(text);
        char line[128];
        child_line_format(e, line, sizeof line);
        EXPECT_STREQ(line, text);
        // Strips the trailing newline, since child_line_parse is given a line without it.
        line[std::strlen(line) - 1] = '\0';
        const ChildEvent back = child_line_parse(line);
        EXPECT_EQ(back.kind, e.kind);
        EXPECT_EQ(std::memcmp(back.version, e.version, sizeof e.version), 0);
        EXPECT_EQ(back.number, e.number);
        EXPECT_EQ(back.count, e.count);
        EXPECT_EQ(back.outcome, e.outcome);
        EXPECT_EQ(back.judged, e.judged);
        EXPECT_EQ(back.resent, e.resent);
        // An End event with an empty path is written as "-" and read back as "-", so that is the
        // expected path.
        EXPECT_STREQ(back.path, e.kind == ChildEventKind::End && e.path[0] == '\0' ? "-" : e.path);
    }
}

TEST(ChildProtocol, ConsoleTextAndBrokenLinesAreNoEvent) {
    // Each is refused: console text, a bare "@", too few fields, a block number of 0 even though
    // both numbers are present, a non-number, an unknown outcome name, a missing path, an extra
    // word, a leading space, and a missing "@".
    for (const char* line : {"FirmWare update OK.", "96 %", "", "@", "@versions 1 5 2", "@block 0 24",
                             "@block x 24", "@end Finished 1 2 D2XX", "@end Completed 1 2",
                             "@erasing now", " @erased", "versions 1 5 1 9"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(child_line_parse(line).kind, ChildEventKind::None);
    }
}

}  // namespace

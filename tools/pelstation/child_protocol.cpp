// The child's lines for its parent: written by the child, read by the batch.
#include "child_protocol.h"

#include <cstdio>
#include <cstring>

// Writes one protocol line into `line` with snprintf, so a buffer shorter than the line gets a cut
// line that still ends in a terminator. A Block event with number 3 and count 40, for example,
// becomes "@block 3 40\n".
void child_line_format(const ChildEvent& e, char* line, size_t size) {
    const char mark = CHILD_LINE_MARK;
    switch (e.kind) {
        case ChildEventKind::Versions:
            std::snprintf(line, size, "%cversions %d %d %d %d\n", mark, e.version[0], e.version[1],
                          e.version[2], e.version[3]);
            return;
        case ChildEventKind::Erasing: std::snprintf(line, size, "%cerasing\n", mark); return;
        case ChildEventKind::Erased: std::snprintf(line, size, "%cerased\n", mark); return;
        case ChildEventKind::Block:
            std::snprintf(line, size, "%cblock %u %u\n", mark, static_cast<unsigned>(e.number),
                          static_cast<unsigned>(e.count));
            return;
        case ChildEventKind::Refused:
            std::snprintf(line, size, "%crefused %u %u\n", mark, static_cast<unsigned>(e.number),
                          static_cast<unsigned>(e.count));
            return;
        case ChildEventKind::End:
            // An End with an empty path is written as "-", so the line always has four words after
            // "end" and the parser's %63s still finds a PATH.
            std::snprintf(line, size, "%cend %s %u %u %s\n", mark, outcome_name(e.outcome),
                          static_cast<unsigned>(e.judged), static_cast<unsigned>(e.resent),
                          e.path[0] != '\0' ? e.path : "-");
            return;
        case ChildEventKind::None: break;
    }
    // None, and any kind the switch does not write, leaves an empty string rather than an
    // unterminated buffer.
    if (size > 0) line[0] = '\0';
}

ChildEvent child_line_parse(const char* line) {
    ChildEvent e;
    if (line[0] != CHILD_LINE_MARK) return e;
    const char* words = line + 1;
    int v[4];
    unsigned number, count, judged, resent;
    char outcome[24];
    if (std::sscanf(words, "versions %d %d %d %d", &v[0], &v[1], &v[2], &v[3]) == 4) {
        e.kind = ChildEventKind::Versions;
        std::memcpy(e.version, v, sizeof v);
    } else if (std::strcmp(words, "erasing") == 0) {
        e.kind = ChildEventKind::Erasing;
    } else if (std::strcmp(words, "erased") == 0) {
        e.kind = ChildEventKind::Erased;
    } else if (std::sscanf(words, "block %u %u", &number, &count) == 2 && number >= 1) {
        e.kind = ChildEventKind::Block;
        e.number = number;
        e.count = count;
    } else if (std::sscanf(words, "refused %u %u", &number, &count) == 2) {
        e.kind = ChildEventKind::Refused;
        e.number = number;
        e.count = count;
    } else if (std::sscanf(words, "end %23s %u %u %63s", outcome, &judged, &resent, e.path) == 4 &&
               outcome_from_name(outcome, &e.outcome)) {
        e.kind = ChildEventKind::End;
        e.judged = judged;
        e.resent = resent;
    } else {
        // A failed end scan may already have written into e.path; clearing it keeps the path of a
        // None event empty.
        e.path[0] = '\0';
    }
    return e;
}

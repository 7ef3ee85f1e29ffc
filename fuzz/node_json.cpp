// Loading node.json from its bytes (store.cpp): the streaming reader of the record,
// and the scan that finds the message logs to read them on several cores, which
// start-up uses for large files and is forced here for every size. Both readings
// must agree; a record read writes back (encodeDB, and the save's kept parts) to a
// text that reads back to itself.
#include <string>

#include "fuzz_input.h"
#include "node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    uint8_t flags = in.byte();
    std::string_view text = in.rest;

    DB serial;
    bool isRecord = decodeDB(text, serial, SIZE_MAX);
    if (flags & 1) {
        DB parallel;
        FUZZ_CHECK(decodeDB(text, parallel, 0) == isRecord);
        if (isRecord) FUZZ_CHECK(encodeDB(parallel) == encodeDB(serial));
    }
    if (!isRecord) return 0;

    std::string written = encodeDB(serial);
    if (written.empty()) return 0;  // a value that cannot be written (a non-finite number)
    FUZZ_CHECK(validUtf8(written));
    DB again;
    FUZZ_CHECK(decodeDB(written, again, SIZE_MAX));
    FUZZ_CHECK(encodeDB(again) == written);

    if (flags & 2) {
        NodeLock lock(nodeMu);
        editDBLocked() = std::move(serial);
        FUZZ_CHECK(keptEncodingLocked() == written);
    }
    return 0;
}

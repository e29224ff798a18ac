// json_result.cpp - the names of the result codes, read from the one table
// in json.h. A file of its own: only json-check names results, so only it
// links this.
#include "json/json.h"

const char* JsonErrorName(JSON_RESULT result) {
    for (const JSON_RESULT_ROW& row : JSON_RESULT_ROWS) {
        if (row.code == result) return row.name;
    }
    return "<unknown>";
}

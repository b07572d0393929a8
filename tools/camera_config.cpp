// record --config: many cameras in one process.
#include "commands.h"
#include "recorder_service.h"

namespace zrtool {

int RecordConfigMain(const Args&) { return Fail(EXIT_USAGE, "record: --config is not available yet"); }

}  // namespace zrtool

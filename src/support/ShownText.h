#pragma once
// Text that came from outside (a job name in an imported file, a line a
// program printed, a request a client sent) on its way to a terminal or a
// JSON reader. A terminal obeys control characters: an escape sequence in a
// job name could move the cursor, repaint the screen or retitle the window
// of whoever lists the jobs. So such text is shown with its controls
// written out, never passed on raw.
#include <string>
#include <string_view>

namespace zk40 {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view s);

// Whether s holds a C0 control (below 0x20), DEL, or a C1 control (U+0080
// to U+009F, as UTF-8).
bool HasControlCharacter(std::string_view s);

// s for a terminal: C0 controls, DEL and bytes that are not UTF-8 as \xNN,
// C1 controls as \u0080..\u009F; everything else as it is.
std::string ShownText(std::string_view s);

// s as a JSON string literal, quotes included: controls as \uNNNN (DEL and
// C1 too, as a terminal would act on them), bytes that are not UTF-8 as the
// text \xNN, so the document stays valid JSON.
std::string JsonString(std::string_view s);

}  // namespace zk40

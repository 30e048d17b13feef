/*
 * Loads an action module's shared object, gives it a host table whose Alloc and Free keep a
 * process-wide block count, and forwards the module's entry points. The module calls back through
 * Send or Post, passing the harness pointer as its window handle, and both reach Answer. Answer
 * records status, percent, cost and output reports and serves property, child and sub-item
 * requests from maps guarded by one mutex. Tests preset and read those maps through getters and
 * setters that copy under the same lock, so they work while an AsyncRun thread is still inside
 * RunAction.
 */
#include "ModuleHarness.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zk40test {

namespace {

// Atomic because blocks are allocated and freed on AsyncRun threads as well as on the test's own
// thread.
std::atomic<long> g_outstanding{0};

// A zero-byte request gets a one-byte block, so the module receives a real block rather than
// whatever malloc(0) returns; a failed malloc is not counted.
void* HostAlloc(size_t bytes) {
    void* block = std::malloc(bytes ? bytes : 1);
    if (block) ++g_outstanding;
    return block;
}

// Null is ignored and leaves the count alone, so freeing null cannot drive the count below the
// number of live blocks.
void HostFree(void* block) {
    if (!block) return;
    --g_outstanding;
    std::free(block);
}

// The copy includes the terminator and comes from HostAlloc, so it counts as outstanding until the
// module returns it through the table's Free.
char* HostCopy(const std::string& text) {
    auto* copy = static_cast<char*>(HostAlloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

long OutstandingHostBlocks() { return g_outstanding.load(); }

// The table is filled before the library loads, so it is complete when ZKSetHost sees it. RTLD_NOW
// resolves every symbol at load, so a module with unresolved symbols fails here with dlerror's
// text. On either failure lib_ stays null, so Loaded is false and each entry point returns 0.
// ZKSetHost keeps the address of table_, which must stay put for the module's whole life.
ModuleHarness::ModuleHarness(const std::string& path) {
    table_.size = sizeof table_;
    table_.version = ZK_HOST_VERSION;
    table_.Send = &ModuleHarness::SendThunk;
    table_.Post = &ModuleHarness::PostThunk;
    table_.Alloc = &HostAlloc;
    table_.Free = &HostFree;
    lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib_) {
        const char* why = dlerror();
        error_ = "cannot load " + path + ": " + (why ? why : "unknown reason");
        return;
    }
    auto setHost = reinterpret_cast<ZKSetHostFn>(Symbol("ZKSetHost"));
    if (!setHost) {
        error_ = path + " has no ZKSetHost";
        dlclose(lib_);
        lib_ = nullptr;
        return;
    }
    setHost(&table_);
}

// The constructor's failure paths have already closed the library and nulled lib_, so there is
// nothing to close twice.
ModuleHarness::~ModuleHarness() {
    if (lib_) dlclose(lib_);
}

// With no library every lookup is null, which is why each entry point returns 0 after a failed
// load.
void* ModuleHarness::Symbol(const char* name) const { return lib_ ? dlsym(lib_, name) : nullptr; }

bool ModuleHarness::HasExport(const char* name) const { return Symbol(name) != nullptr; }

// The module is given size bytes of a size+1 buffer filled with 'x'. The result is accepted only
// when 0 <= n < size, byte n is the terminator and the extra byte is still 'x'. For example, with
// size 600 and n = 5, index 5 must hold NUL and index 600 must still be 'x'; otherwise a marker
// text comes back. A size of 0 or less returns "" without calling the module.
std::string ModuleHarness::LoadString(uint32_t id, int size) {
    auto fn = reinterpret_cast<ZKLoadStringFn>(Symbol("ZKLoadString"));
    if (!fn || size <= 0) return "";
    // One byte more than the module is told, as a guard it must not touch.
    std::vector<char> buffer(static_cast<size_t>(size) + 1, 'x');
    int n = fn(id, buffer.data(), size);
    if (n < 0 || n >= size || buffer[static_cast<size_t>(n)] != '\0' || buffer.back() != 'x')
        return "<bad ZKLoadString result>";
    return std::string(buffer.data(), static_cast<size_t>(n));
}

int ModuleHarness::Start(int16_t moduleId) {
    auto fn = reinterpret_cast<ZKStartFn>(Symbol("ZKStart"));
    return fn ? fn(moduleId) : 0;
}

int ModuleHarness::EnableAction(const std::string& action) {
    auto fn = reinterpret_cast<ZKEnableActionFn>(Symbol("ZKEnableAction"));
    return fn ? fn(action.c_str()) : 0;
}

// data is cleared first, so a missing export leaves it empty. The zeroed buffer lets strnlen find
// an end even when the module writes no terminator. If the guard byte changes, data gets a marker
// text, but the module's result is still returned.
int ModuleHarness::GetActionData(const std::string& action, std::string* data) {
    auto fn = reinterpret_cast<ZKGetActionDataFn>(Symbol("ZKGetActionData"));
    data->clear();
    if (!fn) return 0;
    char buffer[ZK_ACTION_DATA_SIZE + 1];
    std::memset(buffer, 0, sizeof buffer);
    buffer[ZK_ACTION_DATA_SIZE] = '#';  // a guard the module must not touch
    int result = fn(action.c_str(), buffer);
    if (buffer[ZK_ACTION_DATA_SIZE] != '#') {
        *data = "<ZKGetActionData wrote past its buffer>";
        return result;
    }
    *data = std::string(buffer, strnlen(buffer, ZK_ACTION_DATA_SIZE));
    return result;
}

// The action name is stored first so that type-scoped property requests made during the run can
// find it in Scope. The lock is dropped before the call because the module's requests enter
// Answer, which takes mutex_ itself. The mapping stays after the run returns.
int ModuleHarness::RunAction(const std::string& action, ZKActionHandle handle) {
    auto fn = reinterpret_cast<ZKActionFn>(Symbol("ZKRunAction"));
    if (!fn) return 0;
    {
        std::lock_guard lock(mutex_);
        actionOf_[handle] = action;
    }
    return fn(this, action.c_str(), handle);
}

// No action name is recorded here, so a handle seen only by StopAction gets an empty type scope.
int ModuleHarness::StopAction(const std::string& action, ZKActionHandle handle) {
    auto fn = reinterpret_cast<ZKActionFn>(Symbol("ZKStopAction"));
    return fn ? fn(this, action.c_str(), handle) : 0;
}

// Turns a property code into the scope part of a store key. Action codes are per handle, the
// vendor and module codes each share one scope across all handles, and any other code is per
// action name. So id 7 set with an action code on handles 1 and 2 gives two values, while with the
// vendor code both handles share one. Callers hold mutex_, since the default case reads actionOf_.
std::string ModuleHarness::Scope(ZKActionHandle h, int code) const {
    switch (code) {
        case ZK_PROP_ACTION_NUMBER:
        case ZK_PROP_ACTION_TEXT:
            return "action " + std::to_string(h);
        case ZK_PROP_VENDOR_NUMBER:
        case ZK_PROP_VENDOR_TEXT:
            return "vendor";
        case ZK_PROP_MODULE_NUMBER:
        case ZK_PROP_MODULE_TEXT:
            return "module";
        default: {
            auto it = actionOf_.find(h);
            return "type " + (it == actionOf_.end() ? std::string() : it->second);
        }
    }
}

// Writes the same keys that a module's property requests read, so a preset value is what the
// module's next get returns.
void ModuleHarness::SetNumber(ZKActionHandle h, int16_t id, uint32_t value, int code) {
    std::lock_guard lock(mutex_);
    numbers_[{Scope(h, code), id}] = value;
}

void ModuleHarness::SetText(ZKActionHandle h, int16_t id, const std::string& value, int code) {
    std::lock_guard lock(mutex_);
    texts_[{Scope(h, code), id}] = value;
}

// nullopt only while nothing is stored. A module's get of a missing key stores the module's own
// value, so after such a request the key exists.
std::optional<uint32_t> ModuleHarness::Number(ZKActionHandle h, int16_t id, int code) const {
    std::lock_guard lock(mutex_);
    auto it = numbers_.find({Scope(h, code), id});
    if (it == numbers_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> ModuleHarness::Text(ZKActionHandle h, int16_t id, int code) const {
    std::lock_guard lock(mutex_);
    auto it = texts_.find({Scope(h, code), id});
    if (it == texts_.end()) return std::nullopt;
    return it->second;
}

// Returns a copy so the caller's result stays stable after the lock is released.
std::map<uint32_t, std::string> ModuleHarness::Children(ZKActionHandle h) const {
    std::lock_guard lock(mutex_);
    auto it = children_.find(h);
    return it == children_.end() ? std::map<uint32_t, std::string>{} : it->second;
}

// Replaces the handle's whole child map rather than merging into it.
void ModuleHarness::SetChildren(ZKActionHandle h, const std::map<uint32_t, std::string>& c) {
    std::lock_guard lock(mutex_);
    children_[h] = c;
}

std::map<std::pair<uint32_t, uint32_t>, std::string> ModuleHarness::SubItems(
    ZKActionHandle h) const {
    std::lock_guard lock(mutex_);
    auto it = subItems_.find(h);
    return it == subItems_.end() ? std::map<std::pair<uint32_t, uint32_t>, std::string>{}
                                 : it->second;
}

// Reports are kept per handle together with their message. This filters one kind out;
// ZKM_ACTION_NAME texts are found by passing that message.
std::vector<std::string> ModuleHarness::Statuses(ZKActionHandle h, uint32_t msg) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    auto it = statuses_.find(h);
    if (it != statuses_.end())
        for (const auto& [m, text] : it->second)
            if (m == msg) out.push_back(text);
    return out;
}

// Values are kept as the module sent them, in order, with no range check.
std::vector<int> ModuleHarness::Percents(ZKActionHandle h) const {
    std::lock_guard lock(mutex_);
    auto it = percents_.find(h);
    return it == percents_.end() ? std::vector<int>{} : it->second;
}

// Expand reads these under the same lock; until this is called, the member defaults apply.
void ModuleHarness::SetDate(int year, int month, int day) {
    std::lock_guard lock(mutex_);
    year_ = year;
    month_ = month;
    day_ = day;
}

// Nothing ever removes a handle from dropped_, so the drop lasts for the harness's life.
void ModuleHarness::DropHandle(ZKActionHandle h) {
    std::lock_guard lock(mutex_);
    dropped_.insert(h);
}

// Replaces any earlier hook. An empty function turns hooks off, since Answer tests it before
// calling.
void ModuleHarness::OnRequest(std::function<void(uint32_t, uintptr_t)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

// hwnd is the harness pointer that RunAction and StopAction passed to the module, which is how a
// static function finds its instance.
intptr_t ModuleHarness::SendThunk(ZKHwnd hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
    return static_cast<ModuleHarness*>(hwnd)->Answer(msg, wparam, lparam);
}

// Posted requests are answered at once on the caller's thread; the order of
// a module's requests is what the tests look at, not their timing.
int ModuleHarness::PostThunk(ZKHwnd hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
    // Answer's intptr_t result is reduced to the 1 or 0 that a post returns.
    return static_cast<ModuleHarness*>(hwnd)->Answer(msg, wparam, lparam) ? 1 : 0;
}

// Only $Y, $m, $d and $$; any other code is removed as the real expansion
// removes unknown ones, and a lone "$" at the end stays.
std::string ModuleHarness::Expand(const std::string& text) const {
    std::string out;
    char buf[16];
    for (size_t i = 0; i < text.size(); ++i) {
        // A '$' that is the last character is copied as is; otherwise it and the next character
        // are consumed together. With month 3, "x$m$$$q" gives "x03$": $m becomes 03, $$ one
        // dollar sign, and $q disappears.
        if (text[i] != '$' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
            case 'Y':
                std::snprintf(buf, sizeof buf, "%d", year_);
                out += buf;
                break;
            case 'm':
                std::snprintf(buf, sizeof buf, "%02d", month_);
                out += buf;
                break;
            case 'd':
                std::snprintf(buf, sizeof buf, "%02d", day_);
                out += buf;
                break;
            case '$':
                out += '$';
                break;
            default:
                break;
        }
    }
    return out;
}

// Codes outside 1 to 8 are refused with 0. Odd codes are numbers and even codes texts. A set
// stores the request's value. A get of an unstored key also stores the request's value and leaves
// the request unchanged, so the module's value becomes the default. A get of a stored key
// overwrites the request.
intptr_t ModuleHarness::Property(bool set, ZKActionHandle h, ZKPropertyRequest* r) {
    if (r->code < 1 || r->code > 8) return 0;
    const bool isNumber = r->code % 2 == 1;
    const Key key{Scope(h, r->code), r->id};
    if (isNumber) {
        auto it = numbers_.find(key);
        if (set || it == numbers_.end())
            numbers_[key] = r->number;
        else
            r->number = it->second;
    } else {
        // Terminating the last byte before reading cuts an unterminated text at
        // ZK_PROPERTY_TEXT_SIZE - 1 characters instead of letting it run past the field.
        r->text[ZK_PROPERTY_TEXT_SIZE - 1] = '\0';
        auto it = texts_.find(key);
        if (set || it == texts_.end()) {
            texts_[key] = r->text;
        } else {
            // A longer text preset by a test is cut so that it and its terminator fit the field.
            std::string value = it->second.substr(0, ZK_PROPERTY_TEXT_SIZE - 1);
            std::memcpy(r->text, value.c_str(), value.size() + 1);
        }
    }
    return 1;
}

// The hook is copied and called with the lock released, so it may call DropHandle or other locking
// methods without deadlocking on the non-recursive mutex. The first switch answers messages that
// need no live handle. Everything after it answers 0 for handle 0 or a dropped handle.
intptr_t ModuleHarness::Answer(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
    std::function<void(uint32_t, uintptr_t)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = hook_;
    }
    if (hook) hook(msg, wparam);

    std::lock_guard lock(mutex_);
    const auto h = static_cast<ZKActionHandle>(wparam);
    void* block = reinterpret_cast<void*>(lparam);
    switch (msg) {
        case ZKM_ACTION_NAME:
        case ZKM_ACTION_STATUS:
        case ZKM_ACTION_STATUS2: {
            // The host owns a status text in every case.
            if (Live(h)) statuses_[h].emplace_back(msg, static_cast<const char*>(block));
            // Freed even for a dropped handle, so the block count stays balanced; the 0 result
            // then tells the module its action is gone.
            HostFree(block);
            return Live(h) ? 1 : 0;
        }
        case ZKM_ACTION_PERCENT:
            if (!Live(h)) return 0;
            // For this message lparam carries the percent value itself, not a block.
            percents_[h].push_back(static_cast<int>(lparam));
            return 1;
        case ZKM_ERROR_TEXT: {
            uint32_t size;
            // The block's first four bytes give its size. The fixed text, built from the signed
            // wparam, is copied with strncpy, which zero-pads up to that size.
            std::memcpy(&size, block, sizeof size);
            std::string text = "Error text " + std::to_string(static_cast<int32_t>(wparam));
            std::strncpy(static_cast<char*>(block), text.c_str(), size);
            return 1;
        }
        case ZKM_EXPAND_DATE: {
            // Here wparam is the buffer size, and the input is read no further than that. For a
            // buffer of 8 whose expansion has 10 characters, n = min(10, 7) = 7, so 7 characters
            // and a terminator fill it. A size of 0 writes nothing.
            const size_t size = wparam;
            if (size == 0) return 1;
            auto* buffer = static_cast<char*>(block);
            std::string out = Expand(std::string(buffer, strnlen(buffer, size)));
            size_t n = std::min(out.size(), size - 1);
            std::memcpy(buffer, out.data(), n);
            buffer[n] = '\0';
            return 1;
        }
        default:
            break;
    }

    if (!Live(h)) return 0;
    switch (msg) {
        case ZKM_RUN_LIMITS: {
            // Until KnowRunMessages is called, all three run messages are answered 0.
            if (!runMessages_) return 0;
            // limits_.size is the record as this host knows it: an older
            // host fills no more than that.
            auto* r = static_cast<ZKRunLimits*>(block);
            // The module's size is put back after the copy so it still sees what it sent. With a
            // 24-byte module record and a 16-byte host record, 16 bytes are copied and the
            // module's last 8 keep their contents.
            const uint32_t size = r->size;
            std::memcpy(r, &limits_, std::min<size_t>({size, limits_.size, sizeof limits_}));
            r->size = size;
            return 1;
        }
        case ZKM_RUN_COST: {
            if (!runMessages_) return 0;
            // Zero-initialised, so a shorter record from the module leaves the later fields 0; a
            // longer one is cut at sizeof c.
            ZKRunCost c{};
            auto* in = static_cast<const ZKRunCost*>(block);
            std::memcpy(&c, in, std::min<size_t>(in->size, sizeof c));
            costs_[h].push_back(c);
            return 1;
        }
        case ZKM_OUTPUT_LINE:
            if (!runMessages_) return 0;
            // The text is copied into the log and the block is not freed here.
            lines_[h].emplace_back(static_cast<const char*>(block));
            return 1;
        case ZKM_SET_PROPERTY:
        case ZKM_GET_PROPERTY:
            return Property(msg == ZKM_SET_PROPERTY, h, static_cast<ZKPropertyRequest*>(block));
        case ZKM_CHILD_COUNT:
            *static_cast<uint32_t*>(block) = static_cast<uint32_t>(children_[h].size());
            return 1;
        case ZKM_GET_CHILD: {
            // On entry the cell points at the child index; on return it holds a host-allocated
            // copy of that child's text. An unknown index gives "" and adds an empty entry for it.
            auto** cell = static_cast<void**>(block);
            uint32_t child = *static_cast<const uint32_t*>(*cell);
            *cell = HostCopy(children_[h][child]);
            return 1;
        }
        case ZKM_SET_CHILD: {
            auto* b = static_cast<ZKChildText*>(block);
            // The block came from the module through Alloc and is handed over, so it is freed once
            // its text has been copied.
            children_[h][b->child] = b->text;
            HostFree(block);
            return 1;
        }
        case ZKM_DELETE_CHILDREN:
            // Sub-items are erased with their children.
            children_.erase(h);
            subItems_.erase(h);
            return 1;
        case ZKM_SUBITEM_COUNT: {
            auto* b = static_cast<ZKSubItemCount*>(block);
            b->count = 0;
            // Counts the entries whose child part matches, since sub-items are keyed by (child,
            // sub-item) pairs.
            for (const auto& [key, text] : subItems_[h])
                if (key.first == b->child) ++b->count;
            return 1;
        }
        case ZKM_GET_SUBITEM: {
            auto** cell = static_cast<void**>(block);
            auto* ref = static_cast<const ZKSubItemRef*>(*cell);
            *cell = HostCopy(subItems_[h][{ref->child, ref->subItem}]);
            return 1;
        }
        case ZKM_SET_SUBITEM: {
            auto* b = static_cast<ZKSubItemText*>(block);
            subItems_[h][{b->child, b->subItem}] = b->text;
            HostFree(block);
            return 1;
        }
        default:
            return 0;
    }
}

// Once on, run messages stay known for the harness's life; a later call only replaces the limits.
void ModuleHarness::KnowRunMessages(const ZKRunLimits& limits) {
    std::lock_guard lock(mutex_);
    runMessages_ = true;
    limits_ = limits;
}

std::vector<ZKRunCost> ModuleHarness::Costs(ZKActionHandle h) const {
    std::lock_guard lock(mutex_);
    auto it = costs_.find(h);
    return it == costs_.end() ? std::vector<ZKRunCost>{} : it->second;
}

std::vector<std::string> ModuleHarness::OutputLines(ZKActionHandle h) const {
    std::lock_guard lock(mutex_);
    auto it = lines_.find(h);
    return it == lines_.end() ? std::vector<std::string>{} : it->second;
}

// The thread captures this, and the destructor joins it, so the run never outlives the object.
// result_ and finished_ are set under the lock before the notify, so Wait cannot miss the end of
// the run.
AsyncRun::AsyncRun(ModuleHarness& host, std::string action, ZKActionHandle handle) {
    thread_ = std::thread([this, &host, action = std::move(action), handle] {
        int result = host.RunAction(action, handle);
        std::lock_guard lock(mutex_);
        result_ = result;
        finished_ = true;
        done_.notify_all();
    });
}

AsyncRun::~AsyncRun() {
    if (thread_.joinable()) thread_.join();
}

// The predicate covers a run that finished before Wait was called and any spurious wake-up. On
// timeout it returns false while the run continues.
bool AsyncRun::Wait(int timeoutMs) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return finished_; });
}

// Still -1 while the run has not returned.
int AsyncRun::Result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

}  // namespace zk40test

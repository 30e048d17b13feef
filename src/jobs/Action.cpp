/*
 * Implements the actions of a job and the checks on their type text. Each action's key is opened
 * and its values bound before a handle is registered, and the handle is unregistered first on
 * destruction. Save writes every bound value inside one store transaction. Rebind moves a live
 * object to another index and key, and TJob calls it. Tree handles for child lines live in a
 * process-wide table keyed by the action's address, under a mutex taken after the action's lock;
 * hasChildren_ lets most actions skip that mutex.
 */
#include "jobs/Action.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "jobs/ActionHandle.h"
#include "support/ShownText.h"

namespace zk40 {

// The checks run in a fixed order and the first that fails gives the reason, so an empty part is
// never also reported for a colon.
std::string CheckActionTypePart(std::string_view part) {
    if (part.empty()) return "a part of an action type is empty";
    if (part.find('\\') != std::string_view::npos)
        return "\"" + ShownText(part) +
               "\" cannot name part of an action type: it holds a backslash, which the store "
               "puts between key names";
    if (part.find(':') != std::string_view::npos)
        return "\"" + ShownText(part) +
               "\" cannot name part of an action type: it holds a colon, which separates the "
               "parts";
    return {};
}

// Splits at the first two colons, so a third colon stays in the action part and
// CheckActionTypePart refuses it: "acme:zip:pack" gives acme, zip and pack, while "a:b:c:d" fails
// on "c:d". *out is written only on success.
std::string ParseActionTypeId(std::string_view text, ActionIdentity* out) {
    const size_t c1 = text.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : text.find(':', c1 + 1);
    const std::string shown = "\"" + ShownText(text) + "\"";
    // Fewer than two colons: c2 is npos either way, because an absent first colon is carried over
    // to c2.
    if (c2 == std::string_view::npos) return "an action type is VENDOR:MODULE:ACTION, not " + shown;
    ActionIdentity id{std::string(text.substr(0, c1)),
                      std::string(text.substr(c1 + 1, c2 - c1 - 1)),
                      std::string(text.substr(c2 + 1))};
    for (const std::string* part : {&id.vendor, &id.module, &id.action}) {
        if (part->empty())
            return "an action type is VENDOR:MODULE:ACTION with no part empty, not " + shown;
        if (std::string why = CheckActionTypePart(*part); !why.empty())
            return why + " (in " + shown + ")";
    }
    *out = std::move(id);
    return {};
}

// Opens the action's own subkey by KeyName and hands it to the other constructor, so both paths
// bind the same way.
TAction::TAction(TJob* job, uint32_t index, const TRegKey& jobKey, std::string_view vendorId,
                 std::string_view moduleId, std::string_view actionId)
    : TAction(job, index, TRegKey(jobKey, KeyName(index)), vendorId, moduleId, actionId) {}

TAction::TAction(TJob* job, uint32_t index, TRegKey&& actionKey, std::string_view vendorId,
                 std::string_view moduleId, std::string_view actionId)
    : job_(job), index_(index), key_(std::move(actionKey)) {
    BindValues(vendorId, moduleId, actionId);
    // Registered last: a handle must never name a half-built action.
    handle_ = RegisterActionHandle(this);
}

// Unregistering first keeps the handle table from reaching an object whose child entries are being
// cleared, and the zeroed marker makes IsAlive report false afterwards.
TAction::~TAction() {
    UnregisterActionHandle(handle_);
    ClearChildItems();
    marker_ = 0;
}

void TAction::BindValues(std::string_view vendorId, std::string_view moduleId,
                         std::string_view actionId) {
    // Read when first asked for: only a window shows them, and a run reads
    // them once, while tens of thousands of actions may be loaded.
    Name.BindDeferred(key_, "Name", "");
    Status.BindDeferred(key_, "Status", "Action Created.");
    Status2.BindDeferred(key_, "Status2", "");
    Percent.Bind(key_, "Percent", 0);
    LastStat.Bind(key_, "LastStat", 0);
    for (TRegString* text : {&Status, &Status2}) text->FollowEverySet();
    LastStat.FollowEverySet();
    VendorID.Bind(key_, "VendorID", vendorId);
    ModuleID.Bind(key_, "ModuleID", moduleId);
    ActionID.Bind(key_, "ActionID", actionId);
    // The values now live in the bound members; thousands of actions must
    // not each keep a second copy of them.
    key_.DropSnapshot();
}

void TAction::ReadTexts() const {
    TLock lock(*this);
    for (const TRegString* text : {&Name, &Status, &Status2}) text->Get();
}

std::string TAction::KeyName(uint32_t index) {
    char buf[16];
    // At least eight uppercase hex digits: index 26 gives "A0000001A". Sixteen bytes hold the
    // letter, eight digits and the terminator.
    snprintf(buf, sizeof buf, "A%.8X", index);
    return buf;
}

std::string TAction::PropertyValueName(int16_t id) {
    // A negative identifier widens to 32 bits and so shows eight digits.
    char buf[16];
    // Id 5 gives "RID-0005", while id -1 gives "RID-FFFFFFFF".
    snprintf(buf, sizeof buf, "RID-%.4X", static_cast<unsigned>(static_cast<int32_t>(id)));
    return buf;
}

std::string TAction::ChildValueName(uint32_t n) {
    char buf[24];
    // Five digits at least: n = 7 gives "CHILD-00007", and numbers above 99999 simply get longer.
    snprintf(buf, sizeof buf, "CHILD-%.5d", static_cast<int>(n));
    return buf;
}

uint32_t TAction::Index() const {
    TLock lock(*this);
    return index_;
}

bool TAction::Save() {
    TLock lock(*this);
    TStore* store = key_.Store();
    if (!store) return false;
    // One transaction: eight commits for one action would be slow, and a
    // half-saved action is worth nothing.
    return store->Transaction([&] {
        // The && chain stops at the first value the store refuses and returns false without
        // writing the values after it.
        return Name.Set(Name.Get()) == kRegOk && Status.Set(Status.Get()) == kRegOk &&
               Status2.Set(Status2.Get()) == kRegOk && Percent.Set(Percent.Get()) == kRegOk &&
               LastStat.Set(LastStat.Get()) == kRegOk && VendorID.Set(VendorID.Get()) == kRegOk &&
               ModuleID.Set(ModuleID.Get()) == kRegOk && ActionID.Set(ActionID.Get()) == kRegOk;
    });
}

TRegKey TAction::Rebind(uint32_t index, TRegKey&& key) {
    TLock lock(*this);
    // Deferred texts are read while key_ still names the old key; after the move they would be
    // read from the new one.
    ReadTexts();
    TRegKey old = std::move(key_);
    // The bound values refer to the member key_, so they follow it.
    key_ = std::move(key);
    index_ = index;
    // The old key goes back to the job, which decides what becomes of it.
    return old;
}

namespace {
// The window's nodes for the lines an action's module shows below it. Few
// actions have any, so they live in a table beside the actions rather than
// in each of them. Taken after the action's lock.
std::mutex gChildMutex;
// Created once and never destroyed, so it stays usable from destructors that run during static
// teardown.
std::unordered_map<const TAction*, std::vector<TAction::ZK40Child>>& ChildTable() {
    static auto* table = new std::unordered_map<const TAction*, std::vector<TAction::ZK40Child>>;
    return *table;
}
const std::vector<TAction::ZK40Child>* FindChildren(const TAction* a) {
    auto it = ChildTable().find(a);
    return it == ChildTable().end() ? nullptr : &it->second;
}
}  // namespace

// hasChildren_ is read under the action's lock, so an action with no children returns 0 without
// taking gChildMutex. A child number outside 1..size also gives 0.
uint32_t TAction::ChildItem(uint32_t n) const {
    TLock lock(*this);
    if (!hasChildren_) return 0;
    std::lock_guard<std::mutex> table(gChildMutex);
    const auto* children = FindChildren(this);
    return children && n >= 1 && n <= children->size() ? (*children)[n - 1].Item : 0;
}

bool TAction::SetChildItem(uint32_t n, uint32_t item) {
    // Bounds are checked before any lock is taken. A refused n leaves both the table and
    // hasChildren_ unchanged.
    if (n < 1 || n > kMaxChildItems) return false;
    TLock lock(*this);
    std::lock_guard<std::mutex> table(gChildMutex);
    auto& children = ChildTable()[this];
    hasChildren_ = 1;
    // The vector only grows: SetChildItem(3, h) on an empty entry makes children 1 and 2 with Item
    // 0.
    if (children.size() < n) children.resize(n);
    children[n - 1].Item = item;
    return true;
}

uint32_t TAction::GrandchildItem(uint32_t n, uint32_t m) const {
    TLock lock(*this);
    if (!hasChildren_) return 0;
    std::lock_guard<std::mutex> table(gChildMutex);
    const auto* children = FindChildren(this);
    if (!children || n < 1 || n > children->size()) return 0;
    const auto& items = (*children)[n - 1].Items;
    return m >= 1 && m <= items.size() ? items[m - 1].Item : 0;
}

bool TAction::SetGrandchildItem(uint32_t n, uint32_t m, uint32_t item) {
    // Both numbers must lie in 1..kMaxChildItems. The child vector and then its item vector grow
    // as needed, and new slots are filled with 0.
    if (n < 1 || n > kMaxChildItems || m < 1 || m > kMaxChildItems) return false;
    TLock lock(*this);
    std::lock_guard<std::mutex> table(gChildMutex);
    auto& children = ChildTable()[this];
    hasChildren_ = 1;
    if (children.size() < n) children.resize(n);
    auto& items = children[n - 1].Items;
    if (items.size() < m) items.resize(m);
    items[m - 1].Item = item;
    return true;
}

size_t TAction::ChildItemCount() const {
    TLock lock(*this);
    if (!hasChildren_) return 0;
    std::lock_guard<std::mutex> table(gChildMutex);
    const auto* children = FindChildren(this);
    return children ? children->size() : 0;
}

// Erasing the entry and resetting the flag together keeps hasChildren_ equal to whether the table
// holds this action.
void TAction::ClearChildItems() {
    TLock lock(*this);
    if (!hasChildren_) return;
    std::lock_guard<std::mutex> table(gChildMutex);
    ChildTable().erase(this);
    hasChildren_ = 0;
}

ActionIdentity TAction::Identity() const {
    TLock lock(*this);
    return {VendorID.Get(), ModuleID.Get(), ActionID.Get()};
}

}  // namespace zk40

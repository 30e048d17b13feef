// Fills the window's dialog hooks with the dialogs of src/dialogs. Kept apart
// from the window so that its tests can run it with hooks of their own.
#include "ui/DialogWiring.h"

#include <QApplication>

#include "base/Client.h"
#include "dialogs/ActionTypeDialogs.h"
#include "dialogs/ConnectionDialog.h"
#include "dialogs/DialogCommon.h"
#include "dialogs/InfoDialogs.h"
#include "dialogs/JobPropertiesDialog.h"
#include "dialogs/JobWizard.h"
#include "dialogs/SettingsDialogs.h"
#include "store/AppStore.h"
#include "ui/Prompt.h"

namespace zk40::ui {

// TClientActionTypes lets the action-type dialogs work on the client; its catalogue is the
// client's actions key.
const TRegKey& TClientActionTypes::Catalogue() const { return client_.ActionsKey(); }

bool TClientActionTypes::ModuleLoaded(const std::string& vendor, const std::string& module) const {
    // A module counts as loaded when the client's module list finds it by vendor and module name.
    return client_.Modules().FindModule(vendor, module) != nullptr;
}

bool TClientActionTypes::SelectType(const dialogs::ActionTypeId& type) {
    std::vector<bool> dataQueued;
    // A single type is requested, so only index 0 of the outcomes and of dataQueued matters.
    const auto outcomes = client_.Updates().SelectActionTypes(
        {{type.vendor, type.module, type.action}}, &dataQueued);
    // True when the type itself was queued or when only its data was; the dialog treats both as
    // selected.
    return (!outcomes.empty() && outcomes[0] == TUpdateCoordinator::TypeOutcome::Queued) ||
           (!dataQueued.empty() && dataQueued[0]);
}

std::vector<std::string> TClientActionTypes::JobsUsingType(
    const dialogs::ActionTypeId& type) const {
    return client_.JobsOfActionType({type.vendor, type.module, type.action});
}

void TClientActionTypes::UnselectType(const dialogs::ActionTypeId& type) {
    client_.Updates().UnselectActionTypes({{type.vendor, type.module, type.action}});
}

void InstallDialogs(DialogHooks& hooks) {
    using namespace zk40::dialogs;
    // The dialogs' own notices go through the window's prompt, which tests
    // can answer.
    SetMessageHook([](const QString& text) {
        // The message hook gets no parent widget, so the active window is used, which may be null.
        Prompt::Message(QApplication::activeWindow(), QStringLiteral("Zarkell'40"), text,
                        QMessageBox::Information);
    });
    SetQuestionHook([](QWidget* parent, const QString& text) {
        // No is the default button, and only an explicit Yes counts as true.
        return Prompt::Message(parent, QStringLiteral("Zarkell'40"), text, QMessageBox::Question,
                               QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
    });
    hooks.newJob = [](QWidget* parent, TZarkellClient& client, bool* usedForm) {
        // The dialog reads the wizard flag itself: its first page can turn
        // it off and go on with the form.
        return AskNewJob(parent, client.App(), jobops::OtherNames(client.AllJobs(), nullptr),
                         client.Clock().Now(), usedForm);
    };
    hooks.jobProperties = [](QWidget* parent, TZarkellClient& client, const JobSettings& current) {
        return AskJobProperties(parent, current, client.Clock().Now(),
                                LoadNotifyTargets(client.App().base));
    };
    hooks.chooseActionType = [](QWidget* parent, TZarkellClient& client, ActionIdentity* chosen) {
        TClientActionTypes types(client);
        // A type already in chosen is the one suggested.
        const ActionTypeId suggested{chosen->vendor, chosen->module, chosen->action};
        std::optional<ActionTypeId> type =
            SelectActionType(parent, types, chosen->action.empty() ? nullptr : &suggested);
        // On Cancel chosen keeps its earlier contents.
        if (!type) return false;
        chosen->vendor = type->vendor;
        chosen->module = type->module;
        chosen->action = type->action;
        return true;
    };
    hooks.loadActionTypes = [](QWidget* parent, TZarkellClient& client) {
        TClientActionTypes types(client);
        LoadActionTypes(parent, types);
    };
    hooks.appProperties = [](QWidget* parent, TZarkellClient& client) {
        return EditAppProperties(parent, client.App());
    };
    hooks.debugProperties = [](QWidget* parent, TZarkellClient& client) {
        EditDebugSettings(parent, client.App().base, client.Clock());
    };
    hooks.connection = [](QWidget* parent, TZarkellClient& client) {
        ConnectionSettings settings = ReadConnectionSettings(client.App().base);
        // The settings are written only after OK, so Cancel leaves the stored connection as it
        // was.
        if (!ChooseConnection(parent, settings)) return false;
        StoreConnectionSettings(client.App().base, settings);
        return true;
    };
    hooks.releaseNotes = [](QWidget* parent, TZarkellClient& client) {
        ShowReleaseNotes(parent, TRegKey(client.App().product, "config"));
    };
    hooks.about = [](QWidget* parent, TZarkellClient&) { ShowAbout(parent); };
    hooks.firstConnection = [](QWidget* parent, ConnectionSettings& settings) {
        // Unlike the connection hook, this stores nothing; the caller gets the answer in settings.
        return ChooseConnection(parent, settings);
    };
}

}  // namespace zk40::ui

#pragma once

#include "Wire/JSONValue.h"

#include <QString>

#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace nbd {

// A secret slot inside a namespace's value.
struct SettingsSecretView
{
    std::vector<QString> path; // key path inside the value, shown joined with "."
    bool set = false;

    static SettingsSecretView fromJson(const JSONValue &value);
    bool operator==(const SettingsSecretView &) const = default;
};

// One settings namespace; also the answer to "settings.update".
struct SettingsNamespaceView
{
    QString ns;
    JSONValue schema; // key required; null is a value
    JSONValue value;  // key required; null is a value
    std::optional<JSONValue> base;
    std::optional<JSONValue> user;
    QString applies; // "live" when a change applies at once
    std::vector<SettingsSecretView> secrets;
    qint64 revision = 0;

    static SettingsNamespaceView fromJson(const JSONValue &value);
    const QString &id() const { return ns; }

    bool operator==(const SettingsNamespaceView &) const = default;
};

// The settings editor's text of a value: pretty-printed JSON with sorted keys. The editor lays
// out each line whole, however long, so no line is longer than kEditorLineUnits nor costs more
// than kEditorLineCost: a line that would cost more has its characters outside ASCII as escapes,
// and a longer line goes on in the next one, inside a string after a backslash that ends the
// line (a continuation, which JSON leaves unused), elsewhere at a blank.
constexpr qsizetype kEditorLineCost = 4096;
constexpr qsizetype kEditorLineUnits = 1024;
QString editorText(const JSONValue &value);
// The JSON text an editor's text stands for: its continuations removed. Any JSON text is left
// as it is.
QString editorJsonText(const QString &text);

// The value at a secret slot's path: each text of the path is a member name of an object, or
// the index of an element of an array ("0", "12"); nothing when the path leads nowhere.
const JSONValue *settingsValueAt(const JSONValue &value, std::span<const QString> path);

// What "保存" sends for one namespace, read from its editor: the edited object, whole, as the
// namespace's new value. A stored secret the host showed masked goes back as that mask in its
// own slot, which is how a host that takes the value whole knows to keep the secret there.
struct SettingsPatch
{
    JSONValue value; // a JSON object

    // The editor's text as it is sent, or the message shown under the editor: any JSON text
    // is read, a bare scalar or array included, so that valid JSON of the wrong shape is told
    // apart from text that is not JSON at all; a key repeated within one object is refused,
    // as only its last value would be sent. Numbers go out as they were written.
    static std::variant<SettingsPatch, QString> fromEditorText(const QString &text,
                                                               const SettingsNamespaceView &loaded);
    // The edited object as it is sent; or why nothing is sent: unchangedMessage() when the
    // edit is the host's value, or a refusal naming the stored secret whose mask the edit
    // holds anywhere but as the host described it in its slot (moved by a renamed member or
    // a shifted element, into another object or under another name at any depth, copied, or
    // changed inside a slot shown as an object or array), as
    // the host would store such a mask as a value and lose the secret.
    static std::variant<SettingsPatch, QString> fromEdit(const JSONValue &edited, const SettingsNamespaceView &loaded);
    static QString unchangedMessage();
    // The refusal of an edit that holds a stored secret's mask with text typed beside it
    // ("••••••sk-new"), naming the secret: the host would store the bullets with the text.
    static QString maskWithTextMessage(std::span<const QString> slot);
    // The refusal of a text that repeats a key within one object, naming the key by its path.
    static QString repeatedKeyMessage(std::span<const QString> path);

    bool operator==(const SettingsPatch &) const = default;
};

// "settings.describe"
struct SettingsDescribeValue
{
    bool writable = false;
    bool hasDocument = false;
    std::vector<SettingsNamespaceView> namespaces;

    static SettingsDescribeValue fromJson(const JSONValue &value);
    bool operator==(const SettingsDescribeValue &) const = default;
};

// The state of one credential.
struct CredentialView
{
    bool configured = false;
    std::optional<QString> source;
    bool writable = false;

    static CredentialView fromJson(const JSONValue &value);
    bool operator==(const CredentialView &) const = default;
};

// "credentials.describe": the state of each asked-for credential, by name.
struct CredentialsDescribeValue
{
    std::map<QString, CredentialView, std::less<>> credentials;

    static CredentialsDescribeValue fromJson(const JSONValue &value);
    bool operator==(const CredentialsDescribeValue &) const = default;
};

// One skill available to a session.
struct SkillEntry
{
    QString name;
    QString description;
    std::optional<QString> whenToUse;
    bool modelInvocable = false;

    static SkillEntry fromJson(const JSONValue &value);
    const QString &id() const { return name; }

    bool operator==(const SkillEntry &) const = default;
};

// "skill.list"
struct SkillListValue
{
    std::vector<SkillEntry> skills;

    static SkillListValue fromJson(const JSONValue &value);
    bool operator==(const SkillListValue &) const = default;
};

} // namespace nbd

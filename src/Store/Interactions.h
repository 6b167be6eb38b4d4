#pragma once

#include "Domain/Approvals.h"
#include "Domain/Questions.h"
#include "Wire/JSONValue.h"
#include "Wire/WireClient.h"
#include "Wire/WireEnvelope.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace nbd {

class ConnectionController;
class StoreErrors;

// A tool approval the host waits for.
struct PendingApproval
{
    QString id; // equal to rpcId
    QString rpcId;
    QString sessionId;
    QString approvalId;
    QString toolName;
    std::optional<QString> callId;
    std::optional<QString> reason;

    bool operator==(const PendingApproval &) const = default;
};

// A set of questions an agent asks the user.
struct PendingQuestion
{
    using AskUserQuestion = nbd::AskUserQuestion;

    QString id; // equal to rpcId
    QString rpcId;
    QString sessionId;
    std::vector<AskUserQuestion> questions;

    bool operator==(const PendingQuestion &) const = default;
};

// One answer to one question of a PendingQuestion.
struct QuestionAnswer
{
    QString id; // the AskUserQuestion's id
    std::vector<QString> selected;
    std::optional<QString> custom;

    bool operator==(const QuestionAnswer &) const = default;
};

// What the host waits for the user to settle: tool approvals and agents' questions, as the
// host asked them, and the answers sent back.
class Interactions : public QObject
{
    Q_OBJECT
public:
    // alive: the store's token, expired once the store goes.
    Interactions(std::weak_ptr<const bool> alive, ConnectionController *connection, StoreErrors *errors,
                 QObject *parent = nullptr);

    const std::vector<PendingApproval> &pendingApprovals() const { return m_pendingApprovals; }
    const std::vector<PendingQuestion> &pendingQuestions() const { return m_pendingQuestions; }

    // Each answer reports its own failure through the store's errors and leaves what it
    // answers listed, so that it can be answered again; none throws, and each starts its
    // remote work in a task of its own and returns at once. A request leaves its list when the
    // host took an answer or said it is resolved. An answer the host refuses ("accepted"
    // false) leaves it listed too: the host may still wait ("busy, try again"), and only the
    // user can tell, so the refusal is kept (refusal()) and the user may put the request away
    // (dismissRefused()). A refusal of a request another surface of this client settled, or is
    // settling, says nothing.
    void answerApproval(const PendingApproval &approval, bool allowed);
    void answerQuestion(const PendingQuestion &question, std::vector<QuestionAnswer> answers);
    void cancelQuestion(const PendingQuestion &question);

    // What the host said when it last refused an answer to the listed request `id` (its words,
    // or refusedWithoutReasonText()); nothing when no answer was refused since it was asked.
    std::optional<QString> refusal(const QString &id) const;
    // Takes a request whose answer the host refused off its list, sending nothing; a request
    // not refused stays. Returns whether it went.
    bool dismissRefused(const QString &id);
    // Whether an answer of this client to the request went through (on any surface).
    bool wasAnswered(const QString &rpcId) const { return m_answered.contains(rpcId); }

    // The host's frames about approvals and questions.
    void routeApprovalRequested(const ServerRequest &frame, const JSONValue &payload);
    void routeApprovalResolved(const JSONValue &payload);
    void routeQuestionRequested(const ServerRequest &frame, const JSONValue &payload);
    void routeQuestionResolved(const JSONValue &payload);

    // A closed connection waits for nothing.
    void clear();

    static QString approvalNoLongerPendingText();
    static QString questionNoLongerPendingText();
    static QString refusedWithoutReasonText();

Q_SIGNALS:
    void pendingApprovalsChanged();
    void pendingQuestionsChanged();
    void refusalsChanged();
    // An answer to the listed approval `id` did not settle it (the host refused it, or it did
    // not get there): the host still waits. Sent for each such answer, with why in the app's
    // words, also when the words are the same as last time.
    void answerNotTaken(const QString &id, const QString &why);

private:
    void setPendingApprovals(std::vector<PendingApproval> value);
    void setPendingQuestions(std::vector<PendingQuestion> value);
    void removePendingQuestion(const QString &questionId);
    void setRefusal(const QString &id, std::optional<QString> reason);
    // Refusals of requests no longer listed are forgotten.
    void pruneRefusals();
    QCoro::Task<void> runAnswerApproval(WireClient client, JSONValue envelope, PendingApproval approval);
    // failurePrefix: how a failed post is reported; nothing to say nothing.
    QCoro::Task<void> runAnswerQuestion(WireClient client, JSONValue envelope, QString questionId,
                                        std::optional<QString> failurePrefix);
    // An answer of rpcId is on its way; finished returns whether another one of the same
    // request is still on its way or went through.
    void answerStarted(const QString &rpcId);
    bool answerFinished(const QString &rpcId, bool accepted);

    std::weak_ptr<const bool> m_alive;
    ConnectionController *m_connection = nullptr;
    StoreErrors *m_errors = nullptr;
    std::vector<PendingApproval> m_pendingApprovals;
    std::vector<PendingQuestion> m_pendingQuestions;
    QHash<QString, int> m_answersInFlight;
    // Requests this client answered: a later refusal of the same request says nothing new.
    QSet<QString> m_answered;
    // Listed requests whose last answer the host refused, with its words.
    QHash<QString, QString> m_refusals;
    // Requests the host said are resolved, newest last: during a hand-over the resolution may
    // come on the newer stream before the request itself on the older one, which must then not
    // list a request the host no longer waits for. Bounded; cleared with the lists.
    static constexpr int kResolvedKept = 4096;
    void noteResolved(const QString &key);
    QSet<QString> m_resolved;
    std::deque<QString> m_resolvedOrder;
};

} // namespace nbd

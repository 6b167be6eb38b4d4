#pragma once

#include <QList>
#include <QSslError>
#include <QString>

namespace nbd {

// Why a TLS handshake with `host` failed, in the app's words: the reason of the first
// certificate error the handshake met, or, when the certificate was never judged, that the
// other end did not complete the handshake.
QString tlsFailureText(const QString &host, const QList<QSslError> &errors);
// An https address on a system without TLS support.
QString tlsUnavailableText();

} // namespace nbd

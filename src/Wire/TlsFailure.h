#pragma once

#include <QList>
#include <QSslError>
#include <QSslSocket>
#include <QString>

namespace nbd {

// Why a TLS handshake with `host` failed, in the app's words: the reason of the first
// certificate error the handshake met, or, when the certificate was never judged, that the
// other end did not complete the handshake.
QString tlsFailureText(const QString &host, const QList<QSslError> &errors);
// An https address on a system without TLS support.
QString tlsUnavailableText();
// Whether the socket's TLS handshake began and has not been done: a connection that ends then
// ended the handshake, whatever the socket calls it (a plain HTTP host hangs up on it).
bool handshakeUnfinished(const QSslSocket &socket);

} // namespace nbd

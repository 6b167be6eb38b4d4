/*
 * Turns TLS failures into user-facing text. reason() maps one certificate error to a sentence, and
 * tlsFailureText pairs the host with the first error's sentence. When the error list is empty it
 * says the handshake was never completed. handshakeUnfinished tells whether the socket is between
 * starting TLS and finishing it.
 */
#include "Wire/TlsFailure.h"

using namespace Qt::StringLiterals;

namespace nbd {

namespace {

QString reason(QSslError::SslError error)
{
    switch (error) {
    case QSslError::HostNameMismatch:
        return u"证书不属于此主机名"_s;
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
        return u"证书为自签名证书，不受信任"_s;
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
        return u"证书的签发者不受信任"_s;
    case QSslError::CertificateExpired:
        return u"证书已过期"_s;
    case QSslError::CertificateNotYetValid:
        return u"证书尚未生效"_s;
    case QSslError::CertificateRevoked:
        return u"证书已被吊销"_s;
    case QSslError::NoPeerCertificate:
        return u"对方未出示证书"_s;
    // Every other certificate error gets the generic text.
    default:
        return u"证书无效"_s;
    }
}

} // namespace

QString tlsFailureText(const QString &host, const QList<QSslError> &errors)
{
    const QString why =
        errors.isEmpty() ? u"对方未完成 TLS 握手（可能不是 https 服务）"_s : reason(errors.first().error());
    return u"与 %1 的安全连接（TLS）失败：%2"_s.arg(host, why);
}

QString tlsUnavailableText()
{
    return u"无法建立安全连接（TLS）：此系统缺少 TLS 支持"_s;
}

bool handshakeUnfinished(const QSslSocket &socket)
{
    // A socket that never started TLS stays in UnencryptedMode, so it never counts as unfinished.
    return socket.mode() != QSslSocket::UnencryptedMode && !socket.isEncrypted();
}

} // namespace nbd

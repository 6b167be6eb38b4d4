/*
 * Builds a throwaway certificate authority in a temporary directory by running the openssl
 * command, then issues server certificates signed by it as ready TLS server configurations.
 * Construct TestCertificates and check isValid() first; failure() then holds openssl's output.
 * After that, call server() once per certificate needed. Pass authority() to a TrustedAuthority so
 * that, while it lives, clients that start from the process default configuration accept those
 * certificates. Every key and certificate file sits in the object's own temporary directory.
 */
#pragma once

#include <QFile>
#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

namespace nbd::test {

// A certificate authority made for one test run with the openssl command, and server
// certificates it signs. Nothing of it outlives the object but what was copied out.
class TestCertificates
{
public:
    // Whether the openssl command is there; without it nothing here can be made.
    static QString opensslPath() { return QStandardPaths::findExecutable(QStringLiteral("openssl")); }

    TestCertificates()
    {
        // Without a usable temporary directory or openssl, m_ok stays false and every later
        // server() call returns nothing.
        if (!m_dir.isValid() || opensslPath().isEmpty())
            return;
        // Makes a self-signed P-256 authority that is valid for two days. Its key has no
        // passphrase (-nodes), so later openssl runs can sign with it without a prompt.
        m_ok = run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                    QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                    QStringLiteral("-nodes"), QStringLiteral("-keyout"), path("ca.key"), QStringLiteral("-out"),
                    path("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=Nimbrel Deck test CA"), QStringLiteral("-addext"),
                    QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                    QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
        if (m_ok)
            m_ca = QSslCertificate::fromPath(path("ca.pem"));
        // openssl can succeed and still leave a file that does not read back as exactly one
        // certificate; that case also counts as invalid.
        m_ok = m_ok && m_ca.size() == 1;
    }

    bool isValid() const { return m_ok; }
    // What the openssl command said when it failed.
    const QString &failure() const { return m_failure; }
    const QList<QSslCertificate> &authority() const { return m_ca; }

    // A server's TLS configuration with a certificate this authority signed for `altNames`
    // ("IP:127.0.0.1", "DNS:name", …); nothing when openssl failed.
    std::optional<QSslConfiguration> server(const QString &commonName, const QStringList &altNames)
    {
        if (!m_ok)
            return std::nullopt;
        // Each call gets a fresh stem (server1, server2, …), so files from earlier certificates
        // are never overwritten.
        const QString stem = QStringLiteral("server%1").arg(++m_count);
        QFile extensions(path(stem + QStringLiteral(".ext")));
        if (!extensions.open(QIODevice::WriteOnly))
            return std::nullopt;
        extensions.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                         "extendedKeyUsage=serverAuth\nsubjectAltName="
                         + altNames.join(u',').toUtf8() + '\n');
        extensions.close();
        // Two steps: the first run makes the key and the signing request, and the second signs
        // that request with the authority's key. The serial is m_count + 1, so server1 gets serial
        // 2 and each call gets a different serial.
        if (!run({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                  QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                  path(stem + QStringLiteral(".key")), QStringLiteral("-out"), path(stem + QStringLiteral(".csr")),
                  QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName})
            || !run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                     path(stem + QStringLiteral(".csr")), QStringLiteral("-CA"), path("ca.pem"),
                     QStringLiteral("-CAkey"), path("ca.key"), QStringLiteral("-set_serial"),
                     QString::number(m_count + 1), QStringLiteral("-days"), QStringLiteral("2"),
                     QStringLiteral("-extfile"), extensions.fileName(), QStringLiteral("-out"),
                     path(stem + QStringLiteral(".pem"))}))
            return std::nullopt;
        const QList<QSslCertificate> certificate = QSslCertificate::fromPath(path(stem + QStringLiteral(".pem")));
        QFile keyFile(path(stem + QStringLiteral(".key")));
        if (certificate.size() != 1 || !keyFile.open(QIODevice::ReadOnly))
            return std::nullopt;
        // The key was generated as an EC key, so it is read as one; a null result means the file
        // could not be parsed.
        const QSslKey key(keyFile.readAll(), QSsl::Ec);
        if (key.isNull())
            return std::nullopt;
        // Starting from the process default keeps whatever settings are in place when server() is
        // called.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate.first());
        configuration.setPrivateKey(key);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // clients show no certificate
        return configuration;
    }

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString path(const char *name) const { return path(QString::fromLatin1(name)); }

    // Runs openssl synchronously, with stderr merged into stdout so a failure captures both. A
    // timeout after 60 s, a crash or a nonzero exit stores the first 2000 characters in m_failure.
    bool run(const QStringList &arguments)
    {
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(opensslPath(), arguments);
        if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit
            || openssl.exitCode() != 0) {
            m_failure = QString::fromLocal8Bit(openssl.readAll()).left(2000);
            return false;
        }
        return true;
    }

    // QTemporaryDir removes the directory and all the generated files when the object is
    // destroyed.
    QTemporaryDir m_dir;
    bool m_ok = false;
    QString m_failure;
    QList<QSslCertificate> m_ca;
    // Incremented before any check, so a failed server() call still uses up its number.
    int m_count = 0;
};

// While it lives, the process's default TLS configuration, which every socket of the client
// starts from, also trusts `authority`.
class TrustedAuthority
{
public:
    // Saves the current default, then installs a copy of it that also trusts `authority`.
    explicit TrustedAuthority(const QList<QSslCertificate> &authority)
        : m_saved(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration configuration = m_saved;
        configuration.addCaCertificates(authority);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    // Restores the saved default even if something else changed the default in the meantime.
    // Copying is deleted so that this restore happens only once.
    ~TrustedAuthority() { QSslConfiguration::setDefaultConfiguration(m_saved); }
    TrustedAuthority(const TrustedAuthority &) = delete;
    TrustedAuthority &operator=(const TrustedAuthority &) = delete;

private:
    QSslConfiguration m_saved;
};

} // namespace nbd::test

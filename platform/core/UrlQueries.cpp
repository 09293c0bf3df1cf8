#include "core/UrlQueries.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

namespace core {

namespace {

// "scheme:" at the start of a text, as RFC 3986 spells a scheme.
const QRegularExpression &schemePrefix()
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z][A-Za-z0-9+.\\-]*:"));
    return re;
}

bool hasSchemeWithAuthority(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z][A-Za-z0-9+.\\-]*://"));
    return re.match(text).hasMatch();
}

// Schemes written without "//" that a typed or linked address may carry.
bool hasOpaqueScheme(const QString &text)
{
    static const QRegularExpression re(
        QStringLiteral("^(mailto|data|javascript|about|tel|sms|blob|file|news|urn):"),
        QRegularExpression::CaseInsensitiveOption);
    return re.match(text).hasMatch();
}

bool isHostName(const QString &host)
{
    // Labels of letters, digits and hyphens (internationalised names arrive as ACE from QUrl),
    // a top-level label of at least two letters.
    static const QRegularExpression re(QStringLiteral(
        "^([a-z0-9]([a-z0-9\\-]{0,61}[a-z0-9])?\\.)+([a-z]{2,63}|xn--[a-z0-9\\-]{1,59})$"));
    return re.match(host).hasMatch();
}

// The extension of the path of a URL or file path, lower case, without query or fragment.
QString pathExtension(const QString &urlOrPath)
{
    const QString text = urlOrPath.trimmed();
    QString path;
    if (hasSchemeWithAuthority(text) || text.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        path = QUrl(text).path();
    } else {
        path = text;
        const qsizetype cut = path.indexOf(QRegularExpression(QStringLiteral("[?#]")));
        if (cut >= 0)
            path.truncate(cut);
    }
    const QString last = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0) // no dot, or a hidden file's name
        return QString();
    return last.mid(dot + 1).toLower();
}

} // namespace

bool isValidWebURL(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return false;
    for (QChar c : t) {
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return false;
    }
    const bool explicitScheme = hasSchemeWithAuthority(t);
    QString candidate = t;
    if (explicitScheme) {
        const QString scheme = t.left(t.indexOf(QLatin1Char(':'))).toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            return false;
    } else {
        if (hasOpaqueScheme(t) || t.startsWith(QLatin1Char('/')))
            return false;
        candidate = QStringLiteral("http://") + t;
    }
    const QUrl url(candidate, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (!url.userInfo().isEmpty() && !explicitScheme)
        return false; // "user@host" typed alone is not a web address
    const QString host = url.host(QUrl::EncodeUnicode).toLower();
    if (!explicitScheme) {
        // A number such as "3.14" is a search, not the address 3.0.0.14: typed alone, an IPv4
        // address must be written as four parts.
        static const QRegularExpression digitsAndDots(QStringLiteral("^[0-9.]+$"));
        static const QRegularExpression hostEnd(QStringLiteral("[/?#:]"));
        const QString typedHost = t.left(t.indexOf(hostEnd) >= 0 ? t.indexOf(hostEnd) : t.size());
        if (digitsAndDots.match(typedHost).hasMatch()) {
            static const QRegularExpression quad(
                QStringLiteral("^(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])){3}$"));
            return quad.match(typedHost).hasMatch();
        }
    }
    QHostAddress address;
    if (address.setAddress(host))
        return true;
    if (host == QLatin1String("localhost"))
        return true;
    if (explicitScheme) {
        // With a scheme any well-formed name will do, a single label too ("http://printer").
        static const QRegularExpression label(
            QStringLiteral("^([a-z0-9]([a-z0-9\\-_]*[a-z0-9])?)(\\.[a-z0-9]([a-z0-9\\-_]*[a-z0-9])?)*\\.?$"));
        return label.match(host).hasMatch();
    }
    // Typed without a scheme: a dotted name with a real top-level label, so that a single word
    // is a search rather than an address.
    return isHostName(host);
}

bool isMovieURL(const QString &urlOrPath)
{
    static const QSet<QString> extensions{
        QStringLiteral("mp4"),  QStringLiteral("m4v"),  QStringLiteral("mov"),
        QStringLiteral("mkv"),  QStringLiteral("avi"),  QStringLiteral("wmv"),
        QStringLiteral("flv"),  QStringLiteral("f4v"),  QStringLiteral("webm"),
        QStringLiteral("mpg"),  QStringLiteral("mpeg"), QStringLiteral("m2ts"),
        QStringLiteral("mts"),  QStringLiteral("ts"),   QStringLiteral("3gp"),
        QStringLiteral("3g2"),  QStringLiteral("rm"),   QStringLiteral("rmvb"),
        QStringLiteral("asf"),  QStringLiteral("vob"),  QStringLiteral("ogv"),
    };
    return extensions.contains(pathExtension(urlOrPath));
}

bool isAudioURL(const QString &urlOrPath)
{
    static const QSet<QString> extensions{
        QStringLiteral("mp3"),  QStringLiteral("m4a"),  QStringLiteral("aac"),
        QStringLiteral("wav"),  QStringLiteral("flac"), QStringLiteral("ogg"),
        QStringLiteral("oga"),  QStringLiteral("opus"), QStringLiteral("wma"),
        QStringLiteral("aif"),  QStringLiteral("aiff"), QStringLiteral("ape"),
        QStringLiteral("amr"),  QStringLiteral("mka"),  QStringLiteral("caf"),
        QStringLiteral("mid"),  QStringLiteral("midi"),
    };
    return extensions.contains(pathExtension(urlOrPath));
}

QString correctedURLString(const QString &text)
{
    QString t = text.trimmed();
    if (t.isEmpty())
        return t;
    if (t.startsWith(QLatin1String("//")))
        t.prepend(QStringLiteral("http:"));
    else if (!hasSchemeWithAuthority(t) && !hasOpaqueScheme(t))
        t.prepend(QStringLiteral("http://"));
    // A lower-case scheme, and no blanks inside the address.
    const qsizetype colon = t.indexOf(QLatin1Char(':'));
    if (schemePrefix().match(t).hasMatch())
        t.replace(0, colon, t.left(colon).toLower());
    t.replace(QLatin1Char(' '), QStringLiteral("%20"));
    return t;
}

QVariantMap queryDictionary(const QUrl &url)
{
    QVariantMap result;
    if (!url.hasQuery())
        return result;
    const QUrlQuery query(url);
    const auto items = query.queryItems(QUrl::FullyDecoded);
    for (const auto &item : items) {
        if (item.first.isEmpty())
            continue;
        result.insert(item.first, item.second); // a later repetition of a name wins
    }
    return result;
}

bool isGreaterThanVersion(const QString &version, const QString &other)
{
    // Parts are split at ".", "-", "_" and blanks; a leading "v" is ignored. Each part is
    // compared by its leading number, then by what follows the number as text; a missing part
    // counts as 0, so "1.2" equals "1.2.0".
    auto parts = [](QString v) {
        v = v.trimmed();
        if (v.startsWith(QLatin1Char('v'), Qt::CaseInsensitive))
            v.remove(0, 1);
        static const QRegularExpression sep(QStringLiteral("[.\\-_\\s]+"));
        return v.split(sep, Qt::SkipEmptyParts);
    };
    auto split = [](const QString &part) {
        qsizetype n = 0;
        while (n < part.size() && part.at(n).isDigit())
            ++n;
        bool ok = false;
        const qulonglong number = part.left(n).toULongLong(&ok);
        return std::make_pair(ok ? number : 0ULL, part.mid(n).toLower());
    };
    const QStringList a = parts(version);
    const QStringList b = parts(other);
    if (a.isEmpty())
        return false;
    for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
        const auto x = i < a.size() ? split(a.at(i)) : std::make_pair(0ULL, QString());
        const auto y = i < b.size() ? split(b.at(i)) : std::make_pair(0ULL, QString());
        if (x.first != y.first)
            return x.first > y.first;
        if (x.second != y.second) {
            // A plain number is later than the same number with a suffix ("2" > "2rc1").
            if (x.second.isEmpty())
                return true;
            if (y.second.isEmpty())
                return false;
            return x.second > y.second;
        }
    }
    return false;
}

bool isChina()
{
    return isChina(QLocale::system());
}

bool isChina(const QLocale &locale)
{
    return locale.territory() == QLocale::China;
}

} // namespace core

/*
 * Turns typed text into one IPv4 address and lets a LinkFinder look for a receiver there.
 * connectToAddress() goes through addressFromInput(), which tries the dotted form first and then
 * addressForCode(). codeForAddress() is the reverse and shares the alphabet and checkBits() with
 * it, so both directions have to change together.
 */
#include "SolvaneUtility/KwVeltrinHelper.h"
#include "SolvaneUtility/KwLinkFinder.h"
#include "SolvaneUtility/KwReceiverProbe.h"
#include "SolvaneUtility/KwUtilityLog.h"

namespace {

const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr int kCodeLength = 7;

quint32 checkBits(quint32 address)
{
    quint32 c = 0;
    for (int shift = 0; shift < 32; shift += 3)
        c ^= (address >> shift) & 7u;
    return c;
}

int symbolValue(QChar ch)
{
    const char16_t u = ch.toUpper().unicode();
    if (u == u'I' || u == u'L')
        return 1;
    if (u == u'O')
        return 0;
    for (int i = 0; i < 32; ++i)
        if (char16_t(kAlphabet[i]) == u)
            return i;
    return -1;
}

} // namespace

KwVeltrinHelper::KwVeltrinHelper() : m_finder(std::make_unique<solvane::LinkFinder>()) {}

// Defined here because unique_ptr needs the complete LinkFinder, whose destructor cancels the
// search.
KwVeltrinHelper::~KwVeltrinHelper() = default;

void KwVeltrinHelper::setConnectionBlock(ConnectionBlock block)
{
    m_finder->setConnectionBlock(std::move(block));
}

void KwVeltrinHelper::setConnectionTimeoutBlock(TimeoutBlock block)
{
    m_finder->setConnectionTimeoutBlock(std::move(block));
}

bool KwVeltrinHelper::connectToAddress(const QString &input)
{
    const auto address = addressFromInput(input);
    if (!address) {
        qCInfo(lcSolvaneUtility) << "direct link: input is neither an address nor a code";
        // Invalid input leaves a search already under way untouched.
        return false;
    }
    qCInfo(lcSolvaneUtility) << "direct link: looking for a receiver at" << *address;
    m_finder->search(QHostAddress(*address), kConnectionTimeout);
    return true;
}

bool KwVeltrinHelper::isSearching() const
{
    return m_finder->isSearching();
}

std::optional<QString> KwVeltrinHelper::addressFromInput(const QString &input)
{
    QHostAddress a = solvane::parseIPv4(input);
    if (a.isNull()) {
        const auto fromCode = addressForCode(input);
        if (!fromCode)
            return std::nullopt;
        a = QHostAddress(*fromCode);
    }
    // Checked after both routes, so a well-formed code for a multicast address is refused too.
    if (!solvane::isUnicastIPv4(a))
        return std::nullopt;
    return a.toString();
}

QString KwVeltrinHelper::codeForAddress(const QString &address)
{
    const QHostAddress a = solvane::parseIPv4(address);
    if (a.isNull())
        return {};
    const quint32 v4 = a.toIPv4Address();
    quint64 value = (quint64(checkBits(v4)) << 32) | v4;
    QString code(kCodeLength, QLatin1Char('0'));
    for (int i = kCodeLength - 1; i >= 0; --i) {
        code[i] = QLatin1Char(kAlphabet[value & 31u]);
        value >>= 5;
    }
    return code;
}

std::optional<QString> KwVeltrinHelper::addressForCode(const QString &code)
{
    quint64 value = 0;
    int symbols = 0;
    for (const QChar ch : code) {
        if (ch == QLatin1Char('-') || ch.isSpace())
            continue;
        const int v = symbolValue(ch);
        // Stops at an eighth symbol: seven hold 35 bits, the 3 check bits above the 32 of the
        // address.
        if (v < 0 || ++symbols > kCodeLength)
            return std::nullopt;
        value = (value << 5) | quint64(v);
    }
    if (symbols != kCodeLength)
        return std::nullopt;
    const quint32 v4 = quint32(value & 0xffffffffu);
    if ((value >> 32) != checkBits(v4))
        return std::nullopt;
    return QHostAddress(v4).toString();
}

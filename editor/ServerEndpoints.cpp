/*
 * Decides which session server the editor talks to and switches between two endpoints while no
 * connection comes. The free functions take URLs apart as plain text, and choose and
 * connectWithCurrentEndpoint pass their URL through normaliseServerUrl. The failover object
 * reaches the network and the settings only through the callbacks in FailoverServices, testing
 * each before it calls it. choose comes first and sets the URL and session, then
 * connectWithCurrentEndpoint; update must be called again and again, since the waiting time is
 * checked only there.
 */
#include "editor/ServerEndpoints.h"

#include <cstdlib>

namespace quillmere::endpoints
{
namespace
{
juce::String schemeOf (const juce::String& url)
{
    const int sep = url.indexOf ("://");
    return sep > 0 ? url.substring (0, sep).toLowerCase() : juce::String();
}

// A variable that is set but holds no accepted URL counts as unset and gives the fallback.
juce::String environmentUrl (const char* name, const char* fallback)
{
    if (const char* value = std::getenv (name))
    {
        const auto url = juce::String::fromUTF8 (value).trim();
        if (isAcceptedServerUrl (url))
            return url;
    }
    return fallback;
}
} // namespace

const char* EndpointSettings::defaultRemoteUrl() { return "https://sessions.quillmere.example"; }
const char* EndpointSettings::defaultHomeUrl() { return "wss://127.0.0.1:3000"; }

EndpointSettings EndpointSettings::fromEnvironment()
{
    return { environmentUrl ("QUILLMERE_REMOTE_ENDPOINT", defaultRemoteUrl()),
             environmentUrl ("QUILLMERE_HOME_ENDPOINT", defaultHomeUrl()) };
}

juce::String EndpointSettings::remoteHost() const { return hostOf (remoteUrl); }

juce::String EndpointSettings::homeHttpForm() const { return restBaseUrl (homeUrl); }

juce::String hostOf (const juce::String& url)
{
    const int sep = url.indexOf ("://");
    if (sep <= 0)
        return {};
    // The path, query and fragment go first, so that an "@" or ":" in them is not taken for part
    // of the authority: "user@Host:3000/a@b" is cut to "user@Host:3000" here and ends as "host".
    auto authority = url.substring (sep + 3).upToFirstOccurrenceOf ("/", false, false)
                         .upToFirstOccurrenceOf ("?", false, false)
                         .upToFirstOccurrenceOf ("#", false, false);
    authority = authority.fromLastOccurrenceOf ("@", false, false);
    juce::String host;
    // A bracketed IPv6 address has colons of its own, so it is cut at the bracket, which stays in
    // the result: "[::1]:3000" gives "[::1]".
    if (authority.startsWithChar ('['))
        host = authority.upToFirstOccurrenceOf ("]", true, false);
    else
        host = authority.upToFirstOccurrenceOf (":", false, false);
    return host.trim().toLowerCase();
}

bool isAcceptedServerUrl (const juce::String& url)
{
    const auto scheme = schemeOf (url.trim());
    if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https")
        return false;
    return hostOf (url.trim()).isNotEmpty();
}

juce::String endpointLabel (const EndpointSettings& settings, const juce::String& url)
{
    const auto host = settings.remoteHost();
    return host.isNotEmpty() && url.trim().toLowerCase().contains (host) ? "remote" : "home";
}

juce::String restBaseUrl (const juce::String& url)
{
    const auto t = url.trim();
    const auto rest = t.fromFirstOccurrenceOf ("://", false, false);
    if (t.startsWithIgnoreCase ("ws://"))
        return "http://" + rest;
    if (t.startsWithIgnoreCase ("wss://"))
        return "https://" + rest;
    return t;
}

juce::String normaliseServerUrl (const EndpointSettings& settings, const juce::String& url)
{
    auto t = url.trim();
    // The settings file is user-editable: a URL the network code cannot use (or should not, such as file:)
    // falls back to the default endpoint.
    if (! isAcceptedServerUrl (t))
        return settings.remoteUrl;
    // The whole URL is replaced, not just its scheme: with the default home endpoint, its "https"
    // form followed by "/sessions" comes back as the plain "wss" endpoint without the path.
    const auto homeHttp = settings.homeHttpForm();
    if (homeHttp.isNotEmpty() && t.startsWithIgnoreCase (homeHttp))
        return settings.homeUrl;
    return t;
}

//==================================================================================================
EndpointFailover::EndpointFailover (EndpointSettings s, FailoverServices f) : settings (std::move (s)), services (std::move (f))
{
    currentServerUrl = settings.remoteUrl;
}

void EndpointFailover::choose (const juce::String& storedUrl, const juce::String& storedSession, const juce::String& overrideUrl)
{
    currentServerUrl = settings.remoteUrl;
    if (overrideUrl.trim().isNotEmpty())
    {
        // A server given for this run is kept in memory; it is saved once a connection to it is made.
        currentServerUrl = normaliseServerUrl (settings, overrideUrl);
    }
    else
    {
        const auto stored = storedUrl.trim();
        if (stored.isNotEmpty())
            currentServerUrl = stored;
        currentServerUrl = normaliseServerUrl (settings, currentServerUrl);
        if (services.saveServerUrl)
            services.saveServerUrl (currentServerUrl);
    }
    currentSessionId = storedSession.isNotEmpty() ? storedSession : juce::String ("test-session-a");
    initialConnectPending = true;
    if (onServerUrlChanged)
        onServerUrlChanged();
}

void EndpointFailover::connectWithCurrentEndpoint (bool armFailover)
{
    currentServerUrl = normaliseServerUrl (settings, currentServerUrl);
    if (onServerUrlChanged)
        onServerUrlChanged();
    if (services.log)
        services.log ("[Quillmere][Net] connect endpoint=" + currentServerUrl + " session=" + currentSessionId);
    if (services.connect)
        services.connect (currentServerUrl, currentSessionId);
    // Read after the connect call, so time spent inside that call does not count towards
    // failoverMs.
    failoverSinceMs = services.now ? services.now() : juce::Time::getMillisecondCounter();
    failoverArmed = armFailover;
    // Cleared so that the next successful connection counts as new and update saves its URL.
    wasConnected = false;
}

void EndpointFailover::update()
{
    const juce::uint32 now = services.now ? services.now() : juce::Time::getMillisecondCounter();
    const bool connected = services.isConnected && services.isConnected();
    const bool connecting = services.isConnecting && services.isConnecting();

    if (connected)
    {
        // The URL is saved only once it has worked, so a server that is down for a while (or a failover that
        // tried the other endpoint) never replaces the user's stored server.
        if (! wasConnected && services.saveServerUrl)
            services.saveServerUrl (currentServerUrl);
        wasConnected = true;
        failoverArmed = false;
        return;
    }
    // A lost connection arms the failover even if the connect call did not, and starts a full wait
    // from this moment, so the time test below returns in this same call.
    if (wasConnected)
    {
        wasConnected = false;
        failoverArmed = true;
        failoverSinceMs = now;
    }
    else if (! failoverArmed)
    {
        return;
    }

    // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFF00 to 0x00000100 is
    // 0x200, or 512 ms.
    if ((juce::uint32) (now - failoverSinceMs) < failoverMs)
        return;

    // A server that matches neither endpoint is labelled "home", so the first switch away from it
    // goes to the remote endpoint and later ones alternate between the two.
    const auto alternate = getEndpointLabel (currentServerUrl) == "remote" ? settings.homeUrl : settings.remoteUrl;
    if (alternate.isNotEmpty() && alternate != currentServerUrl)
    {
        currentServerUrl = alternate;
        if (onServerUrlChanged)
            onServerUrlChanged();
        if (services.log)
            services.log ("[Quillmere][Net] auto-failover (connected=0, connecting=" + juce::String (connecting ? "1" : "0") + ") -> "
                          + currentServerUrl + " session=" + currentSessionId);
        if (services.switchSession)
            services.switchSession (currentServerUrl, currentSessionId);
    }
    // The new endpoint gets a full wait of its own: a wait begun at 10000 ms switches at the first
    // update from 15000 ms on, and the next switch comes at least 5000 ms after that update.
    failoverArmed = true;
    failoverSinceMs = now;
}
} // namespace quillmere::endpoints

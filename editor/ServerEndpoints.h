#pragma once

// The two endpoints of the session service, the rules that name and rewrite server URLs, and the failover that
// alternates between the endpoints while no connection comes.

#include <juce_core/juce_core.h>

#include <functional>

namespace quillmere::endpoints
{
struct EndpointSettings
{
    juce::String remoteUrl; // the session service on the internet
    juce::String homeUrl;   // the session service on this machine or the local network

    // Defaults, replaced by QUILLMERE_REMOTE_ENDPOINT and QUILLMERE_HOME_ENDPOINT when those hold usable URLs.
    static EndpointSettings fromEnvironment();
    static const char* defaultRemoteUrl();
    static const char* defaultHomeUrl();

    // The remote endpoint's host name in lower case (decides the endpoint label).
    juce::String remoteHost() const;
    // The home endpoint with its scheme turned into the HTTP form ("ws" -> "http", "wss" -> "https").
    juce::String homeHttpForm() const;
};

// The host name of a URL in lower case (no user info, port or path); empty when there is none.
juce::String hostOf (const juce::String& url);

// True for a "ws", "wss", "http" or "https" URL with a host (scheme case ignored).
bool isAcceptedServerUrl (const juce::String& url);

// "remote" when the trimmed, lower-cased url contains the remote host, else "home".
juce::String endpointLabel (const EndpointSettings& settings, const juce::String& url);

// The HTTP base of a server URL: "ws://" -> "http://", "wss://" -> "https://" (scheme case ignored); others unchanged.
juce::String restBaseUrl (const juce::String& url);

// A stored or configured server URL made usable: trimmed; anything but an accepted URL gives the remote endpoint;
// a URL that starts with the home endpoint's HTTP form (case ignored) becomes the home endpoint.
juce::String normaliseServerUrl (const EndpointSettings& settings, const juce::String& url);

// What the failover needs of the processor and the clock.
struct FailoverServices
{
    std::function<juce::uint32()> now;                                  // millisecond counter
    std::function<bool()> isConnected;
    std::function<bool()> isConnecting;
    std::function<void (const juce::String& url, const juce::String& room)> connect;       // connectToServer
    std::function<void (const juce::String& url, const juce::String& room)> switchSession; // switchSession
    std::function<void (const juce::String& url)> saveServerUrl;        // setPreferredServerUrl
    std::function<void (const juce::String& line)> log;                 // juce::Logger::writeToLog
};

// The endpoint state of one editor. Message thread only.
class EndpointFailover
{
public:
    static constexpr juce::uint32 failoverMs = 5000;

    EndpointFailover (EndpointSettings settings, FailoverServices services);

    // At construction: the stored URL (or an override for this run), made usable, and the stored session.
    void choose (const juce::String& storedUrl, const juce::String& storedSession, const juce::String& overrideUrl);

    void connectWithCurrentEndpoint (bool armFailover);
    void update();

    const EndpointSettings& getSettings() const noexcept { return settings; }
    juce::String getEndpointLabel (const juce::String& url) const { return endpointLabel (settings, url); }
    juce::String getRemoteServerUrl() const { return settings.remoteUrl; }
    juce::String getHomeServerUrl() const { return settings.homeUrl; }

    juce::String currentServerUrl;
    juce::String currentSessionId;
    bool initialConnectPending = true;
    bool failoverArmed = false;
    juce::uint32 failoverSinceMs = 0;
    bool wasConnected = false;

    // Called after every change of currentServerUrl (the editor mirrors it for the session-list workers).
    std::function<void()> onServerUrlChanged;

private:
    EndpointSettings settings;
    FailoverServices services;
};
} // namespace quillmere::endpoints

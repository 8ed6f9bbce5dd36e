// The administration RPC between machines: the wire over TLS (1.2 or later)
// on TCP, and the remote side of activation.
//
// Settings, under HKLM\SOFTWARE\Helvik\Quillmarch NX\Remote:
//   Port            DWORD  the TCP port servers listen on and clients call
//                          (default 7722)
//   Certificate     SZ     this machine's certificate (PEM, chain after the
//                          leaf); the server presents it, a client presents
//                          it as its machine certificate
//   PrivateKey      SZ     its key (PEM)
//   CAFile          SZ     the authorities (PEM) whose certificates are
//                          trusted, for servers and for machines alike
//   ConnectTimeout  DWORD  milliseconds a client waits for the connection
//                          and the handshake (default 5,000)
//   HandshakeTimeout DWORD milliseconds a server gives a new connection to
//                          finish the TLS handshake (default 3,000)
//   MaxPendingPerAddress DWORD connections from one address a server holds
//                          before they are authenticated (default 4); more
//                          are closed at once
//   MaxPending      DWORD  connections of all addresses a server holds
//                          before they are authenticated (default 64); a
//                          new one then takes the place of one that got
//                          least far (silent before handshaking before
//                          authenticating), of the address holding the
//                          most, the oldest first
//   PamConfDir      SZ     a folder to read the PAM service file from
//                          instead of /etc/pam.d (tests); used only when
//                          it and its file are root's or the server's own
//                          and closed to others (pam_auth.h)
//   CertificateRoles\<subject>  SZ  "admin", "member" or "none": the role of
//                          a machine certificate by its subject in RFC 2253
//                          form ("CN=tray1,O=Example"); unlisted: "member"
// A server without Certificate and PrivateKey does not listen.
//
// Who may call (what this side trusts): nothing before the TLS handshake
// and the Hello. A caller names an account and its password, checked with
// PAM (pam_auth.h); its calls run as that account (uid, groups from the
// account database, origin the peer's address). A caller that names no user
// must present a certificate that chains to CAFile; its calls run with the
// role its subject maps to and no account. Anything else, and a client
// that does not start with a TLS handshake, is refused with E_ACCESSDENIED
// and a line in syslog (user and origin; never the password). Passwords
// only ever travel inside TLS and are wiped after the check.
//
// Threads: one thread accepts; each connection (at most 128 at once, of
// them at most MaxPending not yet authenticated, and at most
// MaxPendingPerAddress of one address; more from one address are closed at
// once, logged at most once a minute, and past MaxPending, or with every
// place taken, a new connection takes an unauthenticated one's place, as
// above) has a thread of its own for the handshake, the
// password check (seconds when wrong) and then for carrying its bytes. The calls themselves run on the apartment thread of
// the LocalServer the connection is handed to, in order with the local
// ones (local.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/com/rpc/export.h"
#include "platform/com/rpc/local.h"
#include "platform/com/unknown.h"

namespace qm::com::rpc {

inline constexpr char kRemoteSettingsKey[] = "SOFTWARE\\Helvik\\Quillmarch NX\\Remote";
inline constexpr std::uint16_t kDefaultRemotePort = 7722;
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{3000};
inline constexpr std::uint32_t kDefaultMaxPendingPerAddress = 4;
inline constexpr std::uint32_t kDefaultMaxPending = 64;

struct RemoteSettings {
  std::uint16_t port = kDefaultRemotePort;
  std::string certificate;
  std::string privateKey;
  std::string caFile;
  std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout;
  std::chrono::milliseconds handshakeTimeout = kDefaultHandshakeTimeout;
  std::uint32_t maxPendingPerAddress = kDefaultMaxPendingPerAddress;
  std::uint32_t maxPending = kDefaultMaxPending;
  std::string pamConfDir;
  std::map<std::string, std::string> certificateRoles;  // subject -> role
};

// The settings as they stand now (missing or unusable values: defaults).
QM_COM_RPC_API RemoteSettings ReadRemoteSettings();

class QM_COM_RPC_API RemoteServer {
 public:
  // Listens on the Port setting (every address, IPv6 and IPv4) and hands
  // each authenticated connection to `apartment`, which must outlive the
  // server. S_FALSE and no server when Certificate or PrivateKey is not
  // set; E_FAIL when they do not load; the system error when the port
  // cannot be bound. Settings are read once, here.
  static HRESULT Start(LocalServer& apartment, std::unique_ptr<RemoteServer>* server);
  // As Start, with the settings given.
  static HRESULT Start(LocalServer& apartment, const RemoteSettings& settings,
                       std::unique_ptr<RemoteServer>* server);
  // Stops accepting and ends every remote connection (their objects are
  // released); waits for password checks under way.
  ~RemoteServer();
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  // The port listened on.
  std::uint16_t Port() const;

 private:
  struct Impl;
  explicit RemoteServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects to machine's server over TLS (settings as above), says who calls
// (user and *password, or no user: the machine certificate) and activates
// clsid; *object is a proxy as for ActivateLocal. *password is wiped.
// Results: 0x800706BA when the machine cannot be reached within the
// ConnectTimeout setting or the connection goes; E_ACCESSDENIED when the
// server refuses the caller; the certificate's code when the server's
// certificate does not hold (CERT_E_UNTRUSTEDROOT, CERT_E_CN_NO_MATCH,
// CERT_E_EXPIRED); an RPC_E code for a malformed answer; else what the
// server's factory answered.
QM_COM_RPC_API HRESULT ActivateRemote(const std::string& machine, const std::string& appId,
                                      const std::string& clsid, const std::string& user,
                                      std::string* password, IDispatch** object);

}  // namespace qm::com::rpc

#include "wpa_supplicant_conf.h"

#include "daemon_paths.h"
#include "value_check.h"

namespace kvdlinux::portaccess {

namespace {

// The plug-in's credential buffers hold at most 255 characters.
constexpr std::size_t kCredentialMax = 255;
constexpr Refusal kUnsafeCaPath{kInternal,
                                "CA certificate path is not absolute or holds a quote, '\\' or '#'"};

// ca_cert goes out as a quoted string, which has no escape: a quote would
// end it, and a backslash or '#' is left out to keep the line plain.
bool safe_quoted_path(const std::string &path)
{
    return !path.empty() && path.front() == '/' && path.find_first_of("\"\\#") == std::string::npos;
}

} // namespace

Result<std::string> wpa_supplicant_config(const PortSettings &port, const HostContext &host)
{
    if (!is_supplicant(port.role))
        return refuse(kBadRole, "802.1X role");
    // Identity and password go out in hex-string form, so any byte is
    // carried exactly and none can end the network block.
    if (port.eap_identity.size() > kCredentialMax)
        return refuse(kTooLong, "EAP identity");
    if (port.eap_password.size() > kCredentialMax)
        return refuse(kTooLong, "EAP password");
    const DaemonPaths paths = daemon_paths(host.state_dir, Daemon::kWpaSupplicant, port.ifname);
    if (auto refused = check_line_value(paths.ctrl_dir, 4000))
        return refuse(*refused, "state directory");
    // wpa_supplicant reads '#' as the start of a comment outside quotes.
    if (paths.ctrl_dir.find_first_of("\"#") != std::string::npos)
        return refuse(kUnsafePath, "state directory");
    if (!host.ca_cert.empty()) {
        if (auto refused = check_line_value(host.ca_cert, 4000))
            return refuse(*refused, "CA certificate");
        if (!safe_quoted_path(host.ca_cert))
            return refuse(kUnsafeCaPath, "CA certificate");
    }

    std::string out =
        "# wpa_supplicant for 802.1X on " + port.ifname + ", written by the platform backend.\n";
    out += "ctrl_interface=" + paths.ctrl_dir + "\n";
    out += "eapol_version=2\n";
    // Wired: no scanning, the port is the only "network".
    out += "ap_scan=0\n";
    out += "network={\n";
    out += "\tkey_mgmt=IEEE8021X\n";
    out += "\teap=PEAP\n";
    out += "\tphase2=\"auth=MSCHAPV2\"\n";
    // Without a CA the supplicant talks to any server that answers; the
    // inner MSCHAPv2 then is all that proves the server knows the password.
    if (!host.ca_cert.empty())
        out += "\tca_cert=\"" + host.ca_cert + "\"\n";
    // And with it only the server of that name: any certificate the CA
    // signed (another access point's) would do otherwise. HOST.json checked
    // the name (letters, digits, '-' and '.').
    if (!host.server_name.empty())
        out += "\tdomain_match=\"" + host.server_name + "\"\n";
    // No keys are derived for a wired port.
    out += "\teapol_flags=0\n";
    if (!port.eap_identity.empty())
        out += "\tidentity=" + hex_encode(port.eap_identity) + "\n";
    if (!port.eap_password.empty())
        out += "\tpassword=" + hex_encode(port.eap_password) + "\n";
    out += "}\n";
    return out;
}

} // namespace kvdlinux::portaccess

// ethcfg: builds the agent's transaction from files, runs the Ethernet
// plug-in against a simulated access point or a Linux host and reports
// what it did.
#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "apcfg_host.h"
#include "cli_help.h"
#include "config_check.h"
#include "config_file.h"
#include "config_record.h"
#include "fault_option.h"
#include "host_backend.h"
#include "host_report.h"
#include "input_error.h"
#include "json_input.h"
#include "kvd_api.h"
#include "platform_file.h"
#include "plugin_run.h"
#include "report.h"
#include "sim_backend.h"
#include "state_diff.h"
#include "status_fetch.h"
#include "status_report.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUnusable = 2;
// plan --detailed-exitcode: the apply would succeed and change something.
constexpr int kExitPlanChanges = 3;
// validate: the file is usable, but the apply would refuse, fail on or
// skip some of its values.
constexpr int kExitWouldFail = 4;

struct Args {
    std::string config;
    std::string platform;
    std::string host;
    std::string write_platform;
    std::string plugin;
    std::string log_level;
    std::vector<std::string> fails;
    bool json = false;
    bool trace = false;
    bool show_secrets = false;
    bool no_handle = false;
    bool detailed_exitcode = false;
    bool all_ports = false;
};

agent::Level level_named(const std::string &name)
{
    if (name == "debug")
        return agent::Level::Debug;
    if (name == "info")
        return agent::Level::Info;
    if (name == "error")
        return agent::Level::Error;
    return agent::Level::Warn;
}

std::string platform_name(const Args &args)
{
    if (!args.host.empty())
        return "the host of " + args.host;
    return args.platform.empty() ? "the built-in 4-port access point"
                                 : "the access point of " + args.platform;
}

std::unique_ptr<ethcfg::LinuxLibrary> linux_library()
{
    std::string error;
    auto lib = ethcfg::LinuxLibrary::open(ethcfg::default_linux_library_path(), &error);
    if (!lib)
        throw std::runtime_error(error); // it names the file
    return lib;
}

// A host for a run: a plan opens it as a dry run (every set checked and
// kept in memory, the commit worked out, nothing done); an apply first
// checks that it can change the host at all, so a refusal writes nothing.
std::unique_ptr<ethcfg::Backend> host_backend(const ethcfg::LinuxLibrary &lib, const std::string &host_file,
                                              bool plan)
{
    if (plan)
        return std::make_unique<ethcfg::HostBackend>(lib, host_file, KVD_LINUX_DRY_RUN);
    if (const std::string why = ethcfg::preflight_host(lib, host_file); !why.empty())
        throw std::runtime_error(why);
    return std::make_unique<ethcfg::HostBackend>(lib, host_file, 0);
}

// Unusable input stops with exit 2 before this; what is left is a file
// that parses, and what the apply would do with each value.
int validate(const Args &args)
{
    const ethcfg::ConfigFile cfg = ethcfg::load_config(args.config);
    ethcfg::ConfigRecord::build(cfg); // checks what the record can hold
    std::optional<std::size_t> ports;
    std::optional<ethcfg::HostRules> host;
    const auto lib = linux_library();
    if (!args.host.empty()) {
        host = ethcfg::load_host_rules(*lib, args.host);
    } else {
        const auto state =
            args.platform.empty() ? kvdsim::ApState::factory(4) : ethcfg::load_platform(args.platform);
        ports = state.ports.size();
    }
    const auto findings = ethcfg::check_config(cfg, ports, host ? &*host : nullptr, *lib);
    if (!findings.empty()) {
        std::cout << args.config << ": " << findings.size() << (findings.size() == 1 ? " value" : " values")
                  << " the apply on " << platform_name(args) << " would refuse or skip:\n";
        for (const auto &f : findings)
            std::cout << "  " << f.path << ": " << f.message << "\n";
        return kExitWouldFail;
    }
    std::cout << args.config << ": valid; " << cfg.msg.aaa_profiles_size() << " AAA profiles, "
              << (cfg.has_port_table ? std::to_string(cfg.msg.eth_ports_size()) + " port entries"
                                     : std::string("no port table"))
              << ", " << cfg.msg.eth_profiles_size() << " Ethernet profiles, "
              << (cfg.msg.has_lldp() ? "LLDP settings" : "no LLDP settings") << "\n";
    if (!args.platform.empty())
        std::cout << args.platform << ": valid; " << *ports << " ports\n";
    if (host)
        std::cout << args.host << ": valid; " << host->ports << " ports\n";
    return 0;
}

// A host's bridge names, shown beside the bridge numbers in the report.
ethcfg::BridgeNames bridge_names(const Args &args)
{
    return args.host.empty() ? ethcfg::BridgeNames{}
                             : ethcfg::load_host_rules(*linux_library(), args.host).bridges;
}

// apply and plan: everything is read and checked before the plug-in runs.
int run(const Args &args, bool plan, bool level_given)
{
    const ethcfg::ConfigFile cfg = ethcfg::load_config(args.config);
    const auto record = ethcfg::ConfigRecord::build(cfg);
    std::optional<kvdsim::ApState> platform;
    if (args.host.empty())
        platform = args.platform.empty() ? kvdsim::ApState::factory(4) : ethcfg::load_platform(args.platform);
    ethcfg::RunOptions run_options;
    for (const auto &option : args.fails)
        run_options.faults.push_back(ethcfg::parse_fault_option(option));
    run_options.null_handle = args.no_handle;

    std::unique_ptr<ethcfg::PlatformFileWriter> writer;
    if (!plan && !args.write_platform.empty())
        writer = std::make_unique<ethcfg::PlatformFileWriter>(args.write_platform);

    const std::string plugin_path = args.plugin.empty() ? agent::default_plugin_path() : args.plugin;
    std::string error;
    const auto plugin = agent::Plugin::open(plugin_path, &error);
    if (!plugin)
        throw std::runtime_error(error); // it names the file

    std::unique_ptr<ethcfg::LinuxLibrary> lib;
    std::unique_ptr<ethcfg::Backend> backend;
    if (platform) {
        backend = std::make_unique<ethcfg::SimulatorBackend>(*platform);
    } else {
        lib = linux_library();
        backend = host_backend(*lib, args.host, plan);
    }
    ethcfg::RunOutcome outcome = ethcfg::run_plugin(*plugin, *record, *backend, run_options);
    backend.reset(); // a host is closed before it is reported
    // The plug-in walks the ports the platform has and passes over the
    // entries beyond them without a word: the user hears of it here.
    if (const std::size_t ports = outcome.before.ports.size();
        static_cast<std::size_t>(cfg.msg.eth_ports_size()) > ports)
        outcome.notices.push_back("eth_ports: " + std::to_string(cfg.msg.eth_ports_size()) + " entries for " +
                                  std::to_string(ports) + " ports: entries from eth_ports[" +
                                  std::to_string(ports) + "] on are not applied");

    ethcfg::ReportOptions report;
    report.config_path = args.config;
    report.platform_name = platform_name(args);
    report.trace = args.trace;
    report.show_secrets = args.show_secrets;
    report.bridges = bridge_names(args);
    // The document is for programs, which want every line unless told otherwise.
    report.min_level =
        level_given ? level_named(args.log_level) : (args.json ? agent::Level::Debug : agent::Level::Warn);

    if (writer && !writer->commit(outcome.model_after.value_or(outcome.after), &error)) {
        std::cerr << "ethcfg: " << error << "\n";
        return kExitUnusable;
    }
    if (args.json)
        std::cout << ethcfg::json_report(outcome, report);
    else if (plan)
        ethcfg::print_plan(std::cout, outcome, report);
    else
        ethcfg::print_apply(std::cout, outcome, report);
    ethcfg::warn_unfired_faults(std::cerr, outcome);
    if (ethcfg::exit_status(outcome) != 0)
        return kExitFailed;
    // A daemon to start or a port to lock is a change too.
    const bool changes = outcome.changed != 0 || !outcome.actions.empty() ||
                         !ethcfg::diff_states(outcome.before, outcome.after, false).empty();
    return plan && args.detailed_exitcode && changes ? kExitPlanChanges : 0;
}

// Stops what the Linux backend started for the host; interfaces, bridges
// and the store stay.
int down(const Args &args)
{
    const auto lib = linux_library();
    const ethcfg::DownOutcome done = ethcfg::down_host(*lib, args.host);
    if (args.json)
        std::cout << ethcfg::down_json(done, args.host);
    else if (done.ok)
        ethcfg::print_down(std::cout, done, platform_name(args));
    if (!done.ok) {
        // What was stopped before the failure is still told.
        if (!args.json && !done.actions.empty())
            ethcfg::print_down(std::cout, done, platform_name(args));
        std::cerr << "ethcfg: " << done.error << "\n";
        return kExitUnusable;
    }
    return 0;
}

// Closes the host's authenticator ports (or all of them) before any
// network comes up; starts nothing.
int lock(const Args &args)
{
    const auto lib = linux_library();
    const ethcfg::LockOutcome done = ethcfg::lock_host(*lib, args.host, args.all_ports);
    if (!done.actions.empty())
        std::cout << "Locked on " << platform_name(args) << ":\n";
    for (const auto &line : done.actions)
        std::cout << "  " << line << "\n";
    if (done.status != 0)
        std::cerr << "ethcfg: " << done.error << "\n";
    return done.status == 0 ? 0 : (done.status == 2 ? kExitUnusable : kExitFailed);
}

// What the host is doing now, read only: ports, 802.1X, LLDP, daemons.
int status(const Args &args)
{
    const auto lib = linux_library();
    const auto host = ethcfg::status::fetch_status(*lib, args.host);
    std::cout << (args.json ? ethcfg::status::status_json(host) : ethcfg::status::status_table(host));
    // A port open to someone its authenticator did not let in, or a daemon
    // missing, is worth an exit status of its own for scripts.
    return host.problems.empty() ? 0 : kExitFailed;
}

void add_config(CLI::App &cmd, Args &args)
{
    cmd.add_option("CONFIG", args.config, "Configuration file (JSON; *.pb or *.binpb: binary)")
        ->required()
        ->type_name("CONFIG");
}

CLI::Option *add_platform(CLI::App &cmd, Args &args)
{
    return cmd
        .add_option("--platform", args.platform, "Simulated access point; default: the built-in 4-port one")
        ->type_name("PLATFORM.json");
}

CLI::Option *add_host(CLI::App &cmd, Args &args, const char *what)
{
    return cmd.add_option("--host", args.host, what)->type_name("HOST.json");
}

void add_run_options(CLI::App &cmd, Args &args, CLI::Option *&level)
{
    cmd.add_option("--plugin", args.plugin, "The plug-in to load; default: the one beside ethcfg")
        ->type_name("PATH");
    level =
        cmd.add_option("--log-level", args.log_level,
                       "Lowest log level shown: debug, info, warn or error (default warn; debug with --json)")
            ->check(CLI::IsMember({"debug", "info", "warn", "error"}))
            ->type_name("LEVEL");
    cmd.add_flag("--show-secrets", args.show_secrets, "Print secrets in clear");
}

// A first word that is no subcommand, or an option the subcommand does not
// have: one line naming it and the likely one meant, exit 2. 0 when the
// command line has neither (CLI11 reports everything else).
int mistyped(const CLI::App &app, int argc, char **argv)
{
    if (argc < 2 || argv[1][0] == '-')
        return 0;
    std::vector<std::string> names;
    const CLI::App *sub = nullptr;
    for (const CLI::App *s : app.get_subcommands([](const CLI::App *) { return true; })) {
        names.push_back(s->get_name());
        if (s->get_name() == argv[1])
            sub = s;
    }
    if (!sub) {
        const std::string near = ethcfg::closest(argv[1], names);
        std::cerr << "ethcfg: unknown subcommand \"" << argv[1] << "\""
                  << (near.empty() ? "" : "; did you mean \"" + near + "\"?") << "\n"
                  << "Subcommands: validate, plan, apply, status, down, lock (ethcfg --help)\n";
        return kExitUnusable;
    }
    std::vector<std::string> options{"--help"};
    for (const CLI::Option *o : sub->get_options())
        for (const auto &name : o->get_lnames())
            options.push_back("--" + name);
    for (int i = 2; i < argc; ++i) {
        const std::string word(argv[i]);
        if (word == "--")
            break;
        if (word.rfind("--", 0) != 0)
            continue;
        const std::string name = word.substr(0, word.find('='));
        if (std::find(options.begin(), options.end(), name) != options.end())
            continue;
        const std::string near = ethcfg::closest(name, options);
        std::cerr << "ethcfg " << argv[1] << ": unknown option " << name
                  << (near.empty() ? "" : "; did you mean " + near + "?") << "\n"
                  << "Run ethcfg " << argv[1] << " --help for its options.\n";
        return kExitUnusable;
    }
    return 0;
}

// HOST.json's syntax, checked by the tool so that a malformed file gets a
// line and column and a repeated key its path; its keys are the backend's.
void check_host_syntax(const std::string &host_file)
{
    std::string text;
    try {
        text = ethcfg::read_file(host_file);
    } catch (const ethcfg::InputError &) {
        return; // the backend says why it cannot read it
    }
    ethcfg::check_json_syntax(host_file, text);
}

int ethcfg_main(int argc, char **argv)
{
    CLI::App app{"Runs the Ethernet-port plug-in against a simulated access point, or against the Linux host "
                 "it runs on (--host).",
                 "ethcfg"};
    app.set_version_flag("--version", std::string("ethcfg ") + ETHCFG_VERSION);
    app.require_subcommand(1);

    Args args;
    CLI::Option *apply_level = nullptr;
    CLI::Option *plan_level = nullptr;

    CLI::App *apply =
        app.add_subcommand("apply", "Apply CONFIG to the simulated access point (or the host) and report");
    add_config(*apply, args);
    CLI::Option *apply_platform = add_platform(*apply, args);
    CLI::Option *write_platform =
        apply
            ->add_option("--write-platform", args.write_platform,
                         "Write the complete state after the run (PLATFORM format, secrets in clear)")
            ->type_name("OUT.json");
    add_host(*apply, args, "Apply to this Linux host instead of a simulated access point")
        ->excludes(apply_platform)
        ->excludes(write_platform);
    apply->add_flag("--json", args.json, "Print one JSON document instead of the report");
    apply->add_flag("--trace", args.trace, "List every platform call");
    apply->add_option("--fail", args.fails, "The N-th call of platform function FN returns VALUE; repeatable")
        ->type_name("FN[#N][=VALUE]")
        ->allow_extra_args(false);
    apply->add_flag("--no-handle", args.no_handle, "Give the plug-in no platform handle");
    add_run_options(*apply, args, apply_level);

    CLI::App *plan =
        app.add_subcommand("plan", "Show what apply would change, port by port; nothing is written");
    add_config(*plan, args);
    CLI::Option *plan_platform = add_platform(*plan, args);
    add_host(*plan, args, "Plan for this Linux host; it is only read")->excludes(plan_platform);
    add_run_options(*plan, args, plan_level);
    plan->add_flag("--json", args.json, "Print the document apply --json would, instead of the plan");
    plan->add_flag("--detailed-exitcode", args.detailed_exitcode,
                   "Exit 3 if the apply would succeed and change something, 0 if it would change nothing");

    CLI::App *stop = app.add_subcommand(
        "down", "Stop the daemons the host's platform started and remove its firewall rules");
    add_host(*stop, args, "The Linux host")->required();
    stop->add_flag("--json", args.json, "Print one JSON document instead of the list");

    CLI::App *close = app.add_subcommand(
        "lock", "Close the host's 802.1X authenticator ports (or all ports) early at boot; starts nothing");
    add_host(*close, args, "The Linux host")->required();
    close->add_flag("--all", args.all_ports,
                    "Close every port of HOST.json, not only the authenticator ports");

    CLI::App *show = app.add_subcommand(
        "status", "Show the host's ports, 802.1X clients and supplicants, LLDP neighbours and daemons");
    add_host(*show, args, "The Linux host")->required();
    show->add_flag("--json", args.json, "Print one JSON document instead of the tables");

    CLI::App *check = app.add_subcommand(
        "validate", "Check CONFIG: list the values the apply would refuse or skip; nothing is run");
    add_config(*check, args);
    CLI::Option *check_platform = add_platform(*check, args);
    add_host(*check, args, "Also check what this Linux host would refuse (reads HOST.json only)")
        ->excludes(check_platform);

    // Each subcommand's help shows its own files and exit statuses; set
    // after the subcommands are made, which would otherwise inherit it.
    app.footer(ethcfg::main_footer());
    apply->footer(ethcfg::apply_footer());
    plan->footer(ethcfg::plan_footer());
    check->footer(ethcfg::validate_footer());
    show->footer(ethcfg::status_footer());
    stop->footer(ethcfg::down_footer());
    close->footer(ethcfg::lock_footer());

    if (const int code = mistyped(app, argc, argv); code != 0)
        return code;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUnusable;
    }
    if (!args.host.empty())
        check_host_syntax(args.host);

    try {
        if (check->parsed())
            return validate(args);
        if (stop->parsed())
            return down(args);
        if (close->parsed())
            return lock(args);
        if (show->parsed())
            return status(args);
        if (plan->parsed())
            return run(args, true, plan_level->count() > 0);
        return run(args, false, apply_level->count() > 0);
    } catch (const std::exception &e) { // ethcfg::InputError above all
        std::cerr << "ethcfg: " << e.what() << "\n";
    }
    return kExitUnusable;
}

} // namespace

int main(int argc, char **argv)
{
    // Setting up the command line can throw too (out of memory, say).
    try {
        return ethcfg_main(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << "ethcfg: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "ethcfg: unexpected failure\n";
    }
    return kExitUnusable;
}

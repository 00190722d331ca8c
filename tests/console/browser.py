#!/usr/bin/python3
# The browser half of the web console's cases: headless Chromium through
# Selenium and chromedriver, against the cockpit-ws that console_test
# started in this case's view. One case a run (its name is the argument);
# exit status 0 when every check held. Waits are polls for a condition
# with generous limits, never sleeps for a time.
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

URL = os.environ["VELK_URL"]
SHOTS = os.environ["VELK_SHOTS"]
VELKWIN = os.environ["VELKWIN"]
REALM = os.environ["VELK_REALM"]
DOMAIN = os.environ["VELK_DOMAIN"]
ADMINPASS = os.environ["VELK_ADMINPASS"]
PAGE = URL + "/cockpit/@localhost/velkwin/index.html"

LONG = 240  # a join or a refresh on a loaded machine
SHORT = 90  # a page, a listing


def log(*what):
    print(time.strftime("%H:%M:%S"), *what, flush=True)


class Browser:
    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="velk-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                  "--disable-gpu", "--window-size=1280,1000",
                  "--user-data-dir=" + self.profile, "--no-first-run",
                  "--disable-background-networking"):
            opts.add_argument(a)
        self.d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        self.d.set_page_load_timeout(SHORT)

    def close(self):
        try:
            self.d.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def wait(self, cond, what, limit=SHORT):
        # A table re-drawn under the check makes its elements stale: that is
        # "not yet", not a failure.
        end = time.monotonic() + limit
        last = None
        while True:
            try:
                v = cond()
                if v:
                    return v
            except Exception as e:
                last = e
            if time.monotonic() > end:
                self.shot("failed-" + re.sub(r"\W+", "-", what)[:40])
                raise AssertionError("waited %d s for %s (%s)" % (limit, what, last))
            time.sleep(0.2)

    def el(self, id_):
        return self.d.find_element(By.ID, id_)

    def text(self, id_):
        return self.el(id_).text

    def visible(self, id_):
        e = self.d.find_elements(By.ID, id_)
        return bool(e) and e[0].is_displayed()

    def type(self, id_, value):
        e = self.el(id_)
        e.clear()
        e.send_keys(value)

    def click(self, id_):
        self.wait(lambda: self.el(id_).is_enabled(), id_ + " enabled")
        self.el(id_).click()

    def shot(self, name, at=None):
        # The page scrolls in Cockpit's main section, not the window.
        if at:
            self.d.execute_script("arguments[0].scrollIntoView(true)", self.el(at))
        os.makedirs(SHOTS, exist_ok=True)
        self.d.save_screenshot(os.path.join(SHOTS, "console-%s.png" % name))

    def attr(self, id_, name):
        return self.el(id_).get_attribute(name)

    def open(self):
        t0 = time.monotonic()
        self.d.get(PAGE)
        self.wait(lambda: self.d.execute_script("return document.body.dataset.loaded") == "yes",
                  "the page loaded")
        log("page loaded in %.2f s" % (time.monotonic() - t0))


def velkwin_json(*args):
    out = subprocess.run([VELKWIN] + list(args) + ["--json"], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def table_names(b):
    rows = b.d.find_elements(By.CSS_SELECTOR, "#cache-table tbody tr")
    return [r.find_elements(By.TAG_NAME, "td")[0].text for r in rows]


def case_join(b):
    b.open()
    # What the bridge hands the programs it runs: the join below works
    # although it sets a credential cache nobody can write.
    cache = b.d.execute_async_script(
        "const done = arguments[0];"
        "cockpit.spawn(['/usr/bin/printenv', 'KRB5CCNAME']).then(out => done(out.trim()),"
        " () => done('(not set)'));")
    assert cache == "FILE:/dev/null", "the bridge's KRB5CCNAME: %s" % cache
    b.wait(lambda: b.visible("join-card"), "the join form (not joined)")
    assert b.text("st-joined") == "no", b.text("st-joined")

    # Discover: the DC, its ports and nothing in the way.
    b.type("join-domain", REALM)
    b.click("discover")
    b.wait(lambda: b.visible("discover-result") or b.visible("discover-error"), "discover's report")
    assert b.visible("discover-result"), b.text("discover-error")
    dcs = b.text("discover-dcs")
    assert "389 open" in dcs and "88 open" in dcs, dcs
    assert REALM.upper() in b.text("discover-facts").upper(), b.text("discover-facts")
    b.shot("discover", at="join-card")

    # A wrong password: the join fails and says why, in velkwin's words.
    b.type("join-password", "not-" + ADMINPASS)
    b.click("join")
    b.wait(lambda: b.attr("join-log", "data-state") == "failed", "the wrong join's end", LONG)
    err = b.text("join-error")
    assert "password" in err and "wrong" in err, err
    assert b.attr("join-password", "value") == "", "the password stayed in the form"
    b.shot("join-failed", at="join-password")

    # The join (its lines while it runs: the held case).
    b.type("join-password", ADMINPASS)
    t0 = time.monotonic()
    b.click("join")
    b.wait(lambda: b.attr("join-log", "data-state") != "running", "the join's end", LONG)
    assert b.attr("join-log", "data-state") == "done", b.text("join-error")
    log("join through the page: %.2f s" % (time.monotonic() - t0))
    # (The join form is gone once the status says joined: its text, not
    # what shows.)
    lines = b.attr("join-log", "textContent").splitlines()
    assert len(lines) >= 3 and lines[0].startswith("joining "), lines

    # Status after the join: what velkwin status says.
    b.wait(lambda: b.visible("leave-card"), "the status of a member")
    st = velkwin_json("status")
    assert st["joined"] and st["realm"] == REALM, st
    assert b.text("st-realm") == st["realm"], b.text("st-realm")
    assert b.text("st-workgroup") == st["workgroup"]
    assert DOMAIN == st["workgroup"], st
    b.shot("status-joined", at="status-card")

    # Leave: asked first; Cancel leaves nothing changed.
    b.click("leave")
    b.wait(lambda: b.visible("leave-confirm"), "the leave's confirmation")
    b.shot("leave-confirm")
    b.click("leave-no")
    b.wait(lambda: not b.visible("leave-confirm"), "the confirmation gone")
    assert velkwin_json("status")["joined"]
    b.click("leave")
    b.wait(lambda: b.visible("leave-confirm"), "the leave's confirmation")
    b.click("leave-yes")
    b.wait(lambda: b.attr("leave-log", "data-state") != "running", "the leave's end", LONG)
    assert b.attr("leave-log", "data-state") == "done", b.text("leave-error")
    b.wait(lambda: b.visible("join-card"), "the join form again")
    assert not velkwin_json("status")["joined"]
    assert b.text("st-joined") == "no"


def case_join_held(b):
    # velkwin is a fake whose join ends when /tmp/velk-release exists.
    b.open()
    b.type("join-domain", "held.test")
    b.type("join-password", "any")
    b.click("join")
    b.wait(lambda: "joining held.test" in b.text("join-log"), "the first line of the running join")
    assert b.attr("join-log", "data-state") == "running"
    assert not b.el("join").is_enabled(), "a second join is offered while one runs"
    b.shot("join-held", at="join-password")
    open("/tmp/velk-release", "w").close()
    b.wait(lambda: b.attr("join-log", "data-state") == "done", "the join's end")
    assert "joined" in b.text("join-log").splitlines()[-1], b.text("join-log")


def case_joined(b):
    b.open()
    b.wait(lambda: b.visible("leave-card"), "the status of a member")
    # Before the first refresh: velkwin's own plain message, no table.
    b.wait(lambda: b.attr("cache-table", "data-state") in ("failed", "shown"), "the listing")
    if b.attr("cache-table", "data-state") == "failed":
        assert "refresh" in b.text("cache-message"), b.text("cache-message")

    # Refresh now: its lines, then the listing and the time it was done.
    t0 = time.monotonic()
    b.click("refresh")
    b.wait(lambda: b.attr("refresh-log", "data-state") != "running", "the refresh's end", LONG)
    assert b.attr("refresh-log", "data-state") == "done", b.text("refresh-error")
    log("refresh through the page: %.2f s" % (time.monotonic() - t0))
    assert "refreshing users" in b.text("refresh-log"), b.text("refresh-log")
    assert "last refreshed" in b.text("refresh-time")
    b.wait(lambda: b.attr("cache-table", "data-state") == "shown", "the users after the refresh")

    # The second page of ten, sorted by name: velkwin's own page.
    Select(b.el("cache-page-size")).select_by_visible_text("10")
    b.wait(lambda: len(table_names(b)) == 10 and b.attr("cache-table", "data-state") == "shown",
           "a page of ten")
    want = velkwin_json("users", "--sort", "Name", "--page-size", "10", "--page", "2")
    assert want["total"] > 10, want["total"]
    t0 = time.monotonic()
    b.click("cache-next")
    names = [r["Name"] for r in want["rows"]]
    b.wait(lambda: table_names(b) == names, "the second page %r" % names)
    log("second page of users: %.2f s" % (time.monotonic() - t0))
    assert ("11–%d of %d" % (10 + len(names), want["total"])) in b.text("cache-range"), \
        b.text("cache-range")
    b.shot("users-page2", at="cache-card")

    # Sorted the other way round by clicking the column's heading twice.
    b.d.find_element(By.CSS_SELECTOR, "#cache-table th button[data-column='Name']").click()
    want = velkwin_json("users", "--sort", "Name", "--desc", "--page-size", "10", "--page", "1")
    names = [r["Name"] for r in want["rows"]]
    b.wait(lambda: table_names(b) == names, "the first page descending")

    # A search: what velkwin finds for it.
    b.type("cache-search", "e")
    want = velkwin_json("users", "--search", "e", "--sort", "Name", "--desc",
                        "--page-size", "10", "--page", "1")
    names = [r["Name"] for r in want["rows"]]
    b.wait(lambda: table_names(b) == names, "the search's page %r" % names)
    assert "of %d" % want["total"] in b.text("cache-range")
    b.shot("users-search", at="cache-card")

    # Groups.
    Select(b.el("cache-kind")).select_by_value("groups")
    b.wait(lambda: "Engineers" in table_names(b) or "Sales Team" in table_names(b), "the groups")

    # Admin users chosen from the lists: a group, then a user.
    b.d.find_element(By.XPATH, "//*[@id='cache-table']//tr[td[1]='Engineers']//button").click()
    Select(b.el("cache-kind")).select_by_value("users")
    b.type("cache-search", "")
    b.el("cache-search").send_keys("kate")
    b.wait(lambda: table_names(b) == ["kate.king"], "kate.king alone")
    b.d.find_element(By.XPATH, "//*[@id='cache-table']//tr[td[1]='kate.king']//button").click()
    assert b.attr("admin-groups", "value") == DOMAIN + "\\Engineers", b.attr("admin-groups", "value")
    assert b.attr("admin-users", "value") == DOMAIN + "\\kate.king", b.attr("admin-users", "value")
    b.click("admins-set")
    b.wait(lambda: b.visible("settings-done") or b.visible("settings-error"), "the admin users")
    assert "admin users set" in b.text("settings-done"), b.text("settings-error")

    # WINS server and a [global] key (console_test reads them in smb.conf).
    b.type("wins-server", "192.0.2.53")
    b.click("wins-set")
    b.wait(lambda: b.visible("settings-done") or b.visible("settings-error"), "the WINS change")
    assert b.visible("settings-done"), b.text("settings-error")
    b.type("global-key", "server string")
    b.type("global-value", "velk console test")
    b.click("global-set")
    b.wait(lambda: "server string set" in b.text("settings-done") or b.visible("settings-error"),
           "the [global] change")
    assert not b.visible("settings-error"), b.text("settings-error")
    # A failure shows velkwin's message.
    b.type("global-key", "bad]key")
    b.type("global-value", "x")
    b.click("global-set")
    b.wait(lambda: b.visible("settings-error"), "the refused [global] key")
    assert "bad]key" in b.text("settings-error"), b.text("settings-error")
    # The OUs come from the DC at the time asked, which a loaded DC may miss
    # (velkwin's message then shows): asked up to three times, as a person would.
    for attempt in range(3):
        b.click("ous-show")
        b.wait(lambda: b.visible("ous-table") or b.visible("settings-error"), "the OUs")
        if b.visible("ous-table"):
            break
        assert b.text("settings-error").startswith("velkwin ous:"), b.text("settings-error")
        log("the OUs, try %d: %s" % (attempt + 1, b.text("settings-error")))
    assert "Engineering" in b.text("ous-table"), b.text("settings-error")
    b.shot("settings", at="settings-card")

    # The rest of velkwin's jobs.
    def tool_says(button, what):
        b.click(button)
        b.wait(lambda: b.visible("tools-done") or b.visible("tools-error"), what)
        assert b.visible("tools-done"), b.text("tools-error")
        return b.text("tools-done")
    # The machine account's test asks the DC, which a loaded machine's DC may
    # leave unanswered ("does not work"): pressed up to three times, as a
    # person would.
    for attempt in range(3):
        b.click("test-join")
        b.wait(lambda: b.visible("tools-done") or b.visible("tools-error"),
               "the machine account's test")
        if b.visible("tools-done"):
            break
        log("the machine account's test, try %d: %s" % (attempt + 1, b.text("tools-error")))
    assert "works" in b.text("tools-done"), b.text("tools-error")
    sid = velkwin_json("sid")["sid"]
    assert sid in tool_says("sid-own", "the domain's SID")
    assert b.attr("sid-value", "value") == sid
    b.type("sid-value", sid + "-512")
    assert "Domain Admins" in tool_says("sid-name", "the name of a SID")
    b.type("sid-value", sid)
    b.type("sid-rid", "500")
    want = velkwin_json("id-of", sid, "500")["id"]
    assert ("has the ID %d" % want) in tool_says("sid-id", "the ID of a SID")
    b.type("lockout-domain", DOMAIN)
    assert "lockout" in tool_says("lockout-show", "the lockout duration")
    # A password change at the DC (console_test logs in with the new one).
    if os.environ["VELK_FRESHPASS"]:
        b.type("pw-account", DOMAIN + "\\pwchange2")
        b.type("pw-old", os.environ["VELK_USERPASS"])
        b.type("pw-new", os.environ["VELK_FRESHPASS"])
        assert "changed" in tool_says("pw-change", "the password change")
        assert b.attr("pw-old", "value") == "" and b.attr("pw-new", "value") == ""
    # A failure: velkwin's message.
    b.type("sid-value", "S-1-bogus")
    b.click("sid-name")
    b.wait(lambda: b.visible("tools-error"), "the refused SID")
    assert "no SID" in b.text("tools-error"), b.text("tools-error")
    b.shot("tools", at="tools-card")

    b.shot("status", at="status-card")

    # The page in Cockpit's own frame, under its menu entry.
    b.d.get(URL + "/velkwin")
    frame = "iframe[name='cockpit1:localhost/velkwin']"
    b.wait(lambda: b.d.find_elements(By.CSS_SELECTOR, frame), "the page's frame in the shell")
    b.d.switch_to.frame(b.d.find_element(By.CSS_SELECTOR, frame))
    b.wait(lambda: b.d.execute_script("return document.body.dataset.loaded") == "yes",
           "the page loaded in the shell")
    b.d.switch_to.default_content()
    b.shot("shell")


def case_trust(b):
    peer = os.environ["VELK_PEER_DOMAIN"]
    b.open()
    b.wait(lambda: b.visible("leave-card"), "the status of a member")
    b.click("trusts-update")
    b.wait(lambda: b.visible("settings-done") or b.visible("settings-error"), "the trusts' update", LONG)
    assert b.visible("settings-done"), b.text("settings-error")
    b.type("trust-domain", peer)
    b.click("trust-show")
    b.wait(lambda: b.visible("trust-facts") or b.visible("settings-error"), "the trusted domain")
    facts = b.text("trust-facts")
    assert os.environ["VELK_PEER_REALM"].lower() in facts.lower(), facts
    assert os.environ["VELK_PEER_SID"] in facts, facts
    b.click("refresh")
    b.wait(lambda: b.attr("refresh-log", "data-state") != "running", "the refresh's end", LONG)
    assert b.attr("refresh-log", "data-state") == "done", b.text("refresh-error")
    assert peer + " users:" in b.text("refresh-log"), b.text("refresh-log")
    b.type("cache-domain", peer)
    b.el("cache-domain").send_keys("\t")  # the change event
    want = velkwin_json("users", "--domain", peer, "--sort", "Name", "--page-size", "25",
                        "--page", "1")
    names = [r["Name"] for r in want["rows"]]
    assert names, want
    b.wait(lambda: table_names(b) == names, "the trusted domain's users %r" % names)
    b.shot("trusted-users", at="cache-card")


def case_readonly(b):
    b.open()
    b.wait(lambda: b.visible("notice"), "the notice of a user without root")
    assert "read-only" in b.text("notice"), b.text("notice")
    for button in ("discover", "join", "refresh", "wins-set", "global-set", "admins-set"):
        assert not b.el(button).is_enabled(), button + " is offered"
    # Status: velkwin's answer, or its message.
    b.wait(lambda: b.text("st-joined") in ("no", "yes") or b.visible("status-error"),
           "the status or its failure")
    b.wait(lambda: b.attr("cache-table", "data-state") in ("failed", "shown"), "the listing")
    if b.attr("cache-table", "data-state") == "failed":
        assert b.text("cache-message").startswith("velkwin users:"), b.text("cache-message")
    b.shot("readonly", at="status-card")


SERVICE_SCRIPT = """
const [realm, password, done] = arguments;
const MANAGER = "/org/freedesktop/realmd";
const PROVIDER = "org.freedesktop.realmd.Provider";
const MEMBER = "org.freedesktop.realmd.KerberosMembership";
const c = cockpit.dbus("org.freedesktop.realmd", { superuser: "try" });
const seen = { lines: [], linesWhileRunning: -1, busWhileRunning: false };
let running = true;
c.subscribe({ member: "Diagnostics" }, (path, iface, signal, args) => {
    if (args[1] === "velk-test-1") seen.lines.push(args[0]);
});
const cred = ["password", "administrator", cockpit.variant("(ss)", ["Administrator", password])];
c.call(MANAGER, PROVIDER, "Discover", [realm, {}]).then(([relevance, paths]) => {
    seen.path = paths[0];
    const first = c.call(seen.path, MEMBER, "Join", [cred, { operation: cockpit.variant("s", "velk-test-1") }])
            .then(() => { running = false; return "joined" },
                  e => { running = false; return "failed: " + e.message });
    // The bus answers while the join runs, and a second join is refused.
    return c.call(MANAGER, "org.freedesktop.DBus.Properties", "Get", [PROVIDER, "Name"]).then(() => {
        seen.busWhileRunning = running;
        return c.call(seen.path, MEMBER, "Join", [cred, { operation: cockpit.variant("s", "velk-test-2") }]);
    }).then(() => "second joined too", e => e.name + ": " + e.message).then(second => {
        seen.second = second;
        // Its first lines come while it runs.
        return new Promise(resolve => {
            const poll = () => { if (seen.lines.length || !running) resolve(); else setTimeout(poll, 50) };
            poll();
        });
    }).then(() => {
        seen.linesWhileRunning = running ? seen.lines.length : -1;
        // Let a held join end (the real velkwin never looks at this file).
        return cockpit.file("/tmp/velk-release", { superuser: "try" }).replace("go\\n");
    }).then(() => first);
}).then(result => {
    seen.first = result;
    const proxy = c.proxy("org.freedesktop.realmd.Realm", seen.path);
    return proxy.wait().then(() => {
        seen.configured = proxy.Configured;
        return proxy.call("Deconfigure", [{ operation: cockpit.variant("s", "velk-test-3") }]);
    }).then(() => new Promise(resolve => {
        const poll = () => { if (proxy.Configured) setTimeout(poll, 50); else resolve() };
        poll();
    })).then(() => { seen.left = true }, e => { seen.left = e.message });
}).catch(e => { seen.error = String(e.message || e) }).then(() => done(JSON.stringify(seen)));
"""


def run_service_script(b, realm, password):
    b.open()
    b.d.set_script_timeout(LONG)
    t0 = time.monotonic()
    seen = json.loads(b.d.execute_async_script(SERVICE_SCRIPT, realm, password))
    log("join and leave through the service: %.2f s" % (time.monotonic() - t0))
    log("seen: %s" % json.dumps({k: v for k, v in seen.items() if k != "lines"}))
    assert "error" not in seen, seen["error"]
    assert seen["first"] == "joined", seen["first"]
    assert any("joining" in l for l in seen["lines"]), seen["lines"]
    assert seen["configured"] == "org.freedesktop.realmd.KerberosMembership", seen["configured"]
    assert seen["left"] is True, seen["left"]
    return seen


def case_service(b):
    run_service_script(b, REALM, ADMINPASS)


def case_service_held(b):
    # velkwin here is a fake whose join waits for /tmp/velk-release, which
    # this script makes only after its checks: the join runs throughout.
    seen = run_service_script(b, "held.test", "any")
    assert seen["busWhileRunning"], "the bus answered only after the join"
    assert "Busy" in seen["second"] and "already running" in seen["second"], seen["second"]
    assert seen["linesWhileRunning"] >= 1, "no Diagnostics before the join's end: %r" % seen["lines"]


def case_overview(b):
    t0 = time.monotonic()
    b.d.get(URL + "/system")
    frame = "iframe[name='cockpit1:localhost/system']"
    b.wait(lambda: b.d.find_elements(By.CSS_SELECTOR, frame), "the Overview's frame")
    b.d.switch_to.frame(b.d.find_element(By.CSS_SELECTOR, frame))
    button = "system_information_domain_button"
    b.wait(lambda: b.el(button).is_enabled() and b.el(button).text == "Join domain",
           "an enabled \"Join domain\"")
    log("Overview loaded in %.2f s" % (time.monotonic() - t0))
    b.click(button)
    b.wait(lambda: b.visible("realms-join-dialog"), "the join dialog")
    # First the dialog's own look for a domain (Discover with no name), whose
    # late answer would otherwise overwrite the named one's.
    b.wait(lambda: b.attr("realms-op-address", "data-discover") == "done", "the dialog's first look")
    # The whole name in one input event, as a paste gives it: typed a key at a
    # time, a loaded machine lets the dialog ask for a part of the name too,
    # and its answer may come last.
    def enter(name):
        b.d.execute_script(
            "const input = document.getElementById('realms-op-address');"
            "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set"
            ".call(input, arguments[0]);"
            "input.dispatchEvent(new Event('input', { bubbles: true }));", name)

    # A DC on a loaded machine may miss the look's deadlines: "Domain could not
    # be contacted", and a person enters the name again. Three looks at most.
    for look in range(3):
        if look:
            log("the domain was not contacted: its name entered again")
            enter("")
        enter(REALM.lower())
        try:
            b.wait(lambda: "Contacted domain" in b.text("realms-join-dialog"),
                   "the domain contacted", 60)
            break
        except AssertionError:
            if look == 2:
                raise
    b.wait(lambda: b.attr("realms-op-admin", "value") == "Administrator", "the suggested administrator")
    join = "#realms-join-dialog button.pf-m-primary"

    # A wrong password: velkwin's cause, and the Diagnostics under Details.
    b.type("realms-op-admin-password", "not-" + ADMINPASS)
    b.d.find_element(By.CSS_SELECTOR, join).click()
    b.wait(lambda: b.d.find_elements(By.CSS_SELECTOR, ".realms-op-error"), "the join's error", LONG)
    err = b.d.find_element(By.CSS_SELECTOR, ".realms-op-error").text
    assert "password" in err and "wrong" in err, err
    b.d.find_element(By.XPATH, "//*[contains(@class,'realms-op-error')]//button[contains(., 'Details')]").click()
    b.wait(lambda: b.d.find_elements(By.CSS_SELECTOR, ".realms-op-diagnostics"), "the Diagnostics")
    diag = b.d.find_element(By.CSS_SELECTOR, ".realms-op-diagnostics").text
    assert "joining" in diag and "KinitWithKrb5lib" in diag, diag
    b.shot("overview-join-failed")

    b.type("realms-op-admin-password", ADMINPASS)
    t1 = time.monotonic()
    b.d.find_element(By.CSS_SELECTOR, join).click()
    b.wait(lambda: not b.visible("realms-join-dialog"), "the join's end", LONG)
    log("join through the dialog: %.2f s" % (time.monotonic() - t1))
    b.wait(lambda: b.el(button).text.lower() == REALM.lower(), "the domain on the button")
    assert velkwin_json("status")["joined"]
    b.shot("overview-joined")

    b.click(button)
    b.wait(lambda: b.visible("realms-leave-dialog"), "the leave dialog")
    b.d.find_element(By.XPATH, "//*[@id='realms-leave-dialog']//button[contains(., 'Leave domain')]").click()
    b.wait(lambda: b.visible("realms-op-leave"), "the leave button")
    b.click("realms-op-leave")
    b.wait(lambda: not b.visible("realms-leave-dialog"), "the leave's end", LONG)
    b.wait(lambda: b.el(button).text == "Join domain", "\"Join domain\" again")
    assert not velkwin_json("status")["joined"]
    log("join and leave through the dialog: %.2f s from the page's load" % (time.monotonic() - t0))


CASES = {"join": case_join, "readonly": case_readonly, "trust": case_trust,
         "service-held": case_service_held, "join-held": case_join_held, "joined": case_joined, "service": case_service,
         "overview": case_overview}


def main():
    b = Browser()
    try:
        CASES[sys.argv[1]](b)
    except Exception:
        traceback.print_exc()
        try:
            b.shot("failed-" + sys.argv[1])
        except Exception:
            pass
        return 1
    finally:
        b.close()
    log("case %s: every check held" % sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())

// The Windows network page: every action is one run of velkwin, and what
// the page shows is what velkwin printed (--json where it offers it).
"use strict";

(function () {
    const $ = id => document.getElementById(id);

    // Cockpit's bridge sets KRB5CCNAME=FILE:/dev/null for what it runs; a
    // join's Kerberos login can't store its ticket there, so velkwin runs
    // without it (the library's own default cache).
    function argv(args) {
        return ["/usr/bin/env", "-u", "KRB5CCNAME", window.VELKWIN_PROGRAM].concat(args);
    }

    // One run: resolves with its standard output; rejects with an Error whose
    // message is velkwin's own (its standard error), and .out its output.
    // onLine gets the output line by line as it comes.
    function velkwin(args, opts) {
        opts = opts || {};
        return new Promise((resolve, reject) => {
            const proc = cockpit.spawn(argv(args), { superuser: "try", err: "message" });
            let out = "", pending = "";
            if (opts.onLine) {
                proc.stream(chunk => {
                    out += chunk;
                    pending += chunk;
                    const lines = pending.split("\n");
                    pending = lines.pop();
                    lines.forEach(opts.onLine);
                });
            }
            if (opts.input !== undefined)
                proc.input(opts.input);
            proc.done(data => {
                if (opts.onLine && pending) opts.onLine(pending);
                resolve(opts.onLine ? out : data);
            });
            proc.fail((ex, data) => {
                if (opts.onLine && pending) opts.onLine(pending);
                const text = (ex.message || "").trim() ||
                             (ex.exit_status ? "velkwin ended with status " + ex.exit_status
                                             : String(ex.problem || ex));
                const err = new Error(text);
                err.out = opts.onLine ? out : (data || "");
                err.status = ex.exit_status;
                reject(err);
            });
        });
    }

    // --json goes before a "--", after which everything is an argument.
    function json(args) {
        const end = args.indexOf("--");
        const full = end < 0 ? args.concat(["--json"])
            : args.slice(0, end).concat(["--json"], args.slice(end));
        return velkwin(full).then(out => JSON.parse(out));
    }

    function show(id, text) {
        const box = $(id);
        box.querySelector(".pf-c-alert__title").textContent = text || "";
        box.hidden = !text;
    }

    function text(v) {
        return v === null || v === undefined || v === "" ? "—" : String(v);
    }

    function cell(tr, value, tag) {
        const td = document.createElement(tag || "td");
        td.textContent = text(value);
        tr.appendChild(td);
        return td;
    }

    let admin = false;

    function setAdmin(allowed) {
        admin = allowed;
        $("notice").hidden = allowed;
        document.querySelectorAll(".velk-admin").forEach(b => { b.disabled = !allowed || busy });
    }

    // One change at a time: the buttons wait while velkwin changes something.
    let busy = false;
    function setBusy(on) {
        busy = on;
        setAdmin(admin);
    }

    // ---- status ----------------------------------------------------------

    let status = null;

    function loadStatus() {
        return json(["status"]).then(s => {
            status = s;
            show("status-error", "");
            $("st-joined").textContent = s.joined ? (s.ads ? "yes, Active Directory" : "yes") : "no";
            $("st-realm").textContent = text(s.realm);
            $("st-workgroup").textContent = text(s.workgroup);
            $("st-sid").textContent = text(s.sid);
            $("st-controllers").textContent = s.controllers && s.controllers.length ? s.controllers.join(", ") : "—";
            $("st-clock").textContent = s.clock_offset === null ? "—" : s.clock_offset + " s";
            $("st-step").textContent = s.last_join_step ? s.last_join_step + ": " + s.last_join_state : "—";
            const member = s.joined && s.ads;
            $("join-card").hidden = member;
            $("leave-card").hidden = !member;
            document.body.dataset.joined = member ? "yes" : "no";
        }).catch(e => show("status-error", e.message));
    }

    // ---- discover and join -------------------------------------------------

    function discover() {
        const domain = $("join-domain").value.trim();
        show("discover-error", "");
        $("discover-result").hidden = true;
        if (!domain) return show("discover-error", "Give the domain's DNS name.");
        $("discover").disabled = true;
        const done = d => {
            $("discover").disabled = !admin;
            if (!d) return;
            const body = $("discover-dcs").tBodies[0];
            body.textContent = "";
            (d.controllers || []).forEach(c => {
                const tr = body.insertRow();
                cell(tr, c.name);
                cell(tr, c.address);
                cell(tr, (c.ports || []).map(p => p.port + (p.open ? " open (" + p.ms + " ms)" : " closed")).join(", "));
            });
            const facts = $("discover-facts");
            facts.textContent = "";
            [["Realm", d.realm], ["NetBIOS domain", d.netbios_domain],
                ["Clock offset", d.clock_offset === null ? null : d.clock_offset + " s"],
                ["This appliance's NetBIOS name", d.netbios_name],
                ["This appliance's DNS name", d.dns_name],
                ["DNS name taken by", d.dns_name_taken_by]].forEach(([k, v]) => {
                const g = document.createElement("div");
                g.className = "pf-c-description-list__group";
                const dt = document.createElement("dt");
                dt.className = "pf-c-description-list__term";
                dt.textContent = k;
                const dd = document.createElement("dd");
                dd.className = "pf-c-description-list__description";
                dd.textContent = text(v);
                g.append(dt, dd);
                facts.appendChild(g);
            });
            const list = $("discover-findings");
            list.textContent = "";
            (d.findings || []).forEach(f => {
                const li = document.createElement("li");
                li.className = "velk-problem";
                li.textContent = f.text + (f.todo ? " — " + f.todo : "");
                list.appendChild(li);
            });
            if (d.ready) {
                const li = document.createElement("li");
                li.className = "velk-ready";
                li.textContent = "Nothing stands in the way of a join.";
                list.appendChild(li);
            }
            $("discover-result").hidden = false;
            if (d.controllers && d.controllers.length && !$("join-dc").value)
                $("join-dc").placeholder = "found: " + d.controllers.map(c => c.name).join(", ");
        };
        // Problems found end velkwin with 1, its report still printed.
        return velkwin(["discover", domain, "--json"]).then(out => done(JSON.parse(out)), e => {
            let d = null;
            try { d = JSON.parse(e.out) } catch (_) { }
            if (!d) show("discover-error", e.message);
            done(d);
        });
    }

    function join(ev) {
        ev.preventDefault();
        const domain = $("join-domain").value.trim();
        const user = $("join-user").value.trim();
        const password = $("join-password").value;
        show("join-error", "");
        if (!domain || !user || !password)
            return show("join-error", "Give the domain, the administrator and the password.");
        const args = ["join", domain, user, "--password-stdin"];
        if ($("join-dc").value.trim()) args.push("--dc", $("join-dc").value.trim());
        if ($("join-ou").value.trim()) args.push("--ou", $("join-ou").value.trim());
        // Out of the page as soon as it is on its way to velkwin's stdin.
        $("join-password").value = "";
        const log = $("join-log");
        log.textContent = "";
        log.hidden = false;
        log.dataset.state = "running";
        setBusy(true);
        return velkwin(args, {
            input: password + "\n",
            onLine: line => { log.textContent += line + "\n" }
        }).then(() => {
            log.dataset.state = "done";
        }, e => {
            log.dataset.state = "failed";
            show("join-error", e.message);
        }).then(() => {
            setBusy(false);
            return afterChange();
        });
    }

    // ---- leave -------------------------------------------------------------

    function askLeave(ev) {
        ev.preventDefault();
        const wg = $("leave-workgroup").value.trim();
        show("leave-error", "");
        if (!wg) return show("leave-error", "Give the workgroup to leave for.");
        $("leave-confirm-text").textContent = "The appliance leaves " + text(status && status.realm) +
            " for the workgroup " + wg + ". Domain users lose their access to its shares.";
        $("leave-confirm").hidden = false;
    }

    function leave() {
        $("leave-confirm").hidden = true;
        const wg = $("leave-workgroup").value.trim();
        const log = $("leave-log");
        log.textContent = "";
        log.hidden = false;
        log.dataset.state = "running";
        setBusy(true);
        return velkwin(["leave", wg], { onLine: line => { log.textContent += line + "\n" } })
                .then(() => { log.dataset.state = "done" },
                      e => { log.dataset.state = "failed"; show("leave-error", e.message) })
                .then(() => { setBusy(false); return afterChange() });
    }

    // ---- users and groups --------------------------------------------------

    const columns = {
        users: ["Name", "FullName", "Email", "Department", "Title", "AccountEnable"],
        groups: ["Name", "FullName", "Description", "Email"],
    };
    const headings = { FullName: "Full name", AccountEnable: "Enabled" };
    const listing = { page: 1, sort: "Name", desc: false, total: 0 };

    function heads() {
        const tr = $("cache-table").tHead.rows[0];
        tr.textContent = "";
        columns[$("cache-kind").value].forEach(c => {
            const th = document.createElement("th");
            th.className = "pf-c-table__sort" + (listing.sort === c ? " pf-m-selected" : "");
            const b = document.createElement("button");
            b.className = "pf-c-table__button";
            b.type = "button";
            b.dataset.column = c;
            b.textContent = (headings[c] || c) + (listing.sort === c ? (listing.desc ? " ▼" : " ▲") : "");
            b.addEventListener("click", () => {
                if (listing.sort === c) listing.desc = !listing.desc;
                else { listing.sort = c; listing.desc = false }
                listing.page = 1;
                loadListing();
            });
            th.appendChild(b);
            tr.appendChild(th);
        });
        tr.appendChild(document.createElement("th"));
    }

    let listingRun = 0;
    function loadListing() {
        const kind = $("cache-kind").value;
        const size = parseInt($("cache-page-size").value, 10);
        const args = [kind, "--sort", listing.sort, "--page-size", String(size), "--page", String(listing.page)];
        if (listing.desc) args.push("--desc");
        const search = $("cache-search").value.trim();
        if (search) args.push("--search", search, "--search-type", $("cache-search-type").value);
        const domain = $("cache-domain").value.trim();
        if (domain) args.push("--domain", domain);
        heads();
        const run = ++listingRun;
        const table = $("cache-table");
        table.dataset.state = "loading";
        return json(args).then(d => {
            if (run !== listingRun) return;
            show("cache-message", "");
            const body = table.tBodies[0];
            body.textContent = "";
            // Accounts are winbind's "DOMAIN\name" in smb.conf's admin users.
            const domainName = d.domain || (status && status.workgroup) || "";
            d.rows.forEach(r => {
                const tr = body.insertRow();
                columns[kind].forEach(c => { cell(tr, r[c]).dataset.label = headings[c] || c });
                const td = tr.insertCell();
                const b = document.createElement("button");
                b.className = "pf-c-button pf-m-link pf-m-inline velk-admin velk-make-admin";
                b.type = "button";
                b.textContent = "Admin";
                b.title = "Add to the admin users below";
                b.disabled = !admin;
                b.addEventListener("click", () => {
                    const field = $(kind === "groups" ? "admin-groups" : "admin-users");
                    const name = (domainName ? domainName + "\\" : "") + r.Name;
                    if (!list(field.id).includes(name))
                        field.value = list(field.id).concat([name]).join(", ");
                });
                td.appendChild(b);
            });
            listing.total = d.total;
            const pages = Math.max(1, Math.ceil(d.total / size));
            $("cache-range").textContent = d.rows.length
                ? (d.start + 1) + "–" + (d.start + d.rows.length) + " of " + d.total
                : "none of " + d.total;
            $("cache-page").textContent = "page " + listing.page + " of " + pages;
            $("cache-prev").disabled = listing.page <= 1;
            $("cache-next").disabled = listing.page >= pages;
            table.hidden = false;
            table.dataset.state = "shown";
        }, e => {
            if (run !== listingRun) return;
            table.tBodies[0].textContent = "";
            table.hidden = true;
            $("cache-range").textContent = "";
            $("cache-page").textContent = "";
            $("cache-prev").disabled = $("cache-next").disabled = true;
            show("cache-message", e.message);
            table.dataset.state = "failed";
        });
    }

    function refresh() {
        const log = $("refresh-log");
        log.textContent = "";
        log.hidden = false;
        log.dataset.state = "running";
        show("refresh-error", "");
        setBusy(true);
        const args = ["refresh"];
        const domain = $("cache-domain").value.trim();
        if (domain) args.push("--domain", domain);
        return velkwin(args, { onLine: line => { log.textContent += line + "\n" } }).then(() => {
            log.dataset.state = "done";
            // velkwin tells no time of the cache's last fetch: this page's own.
            $("refresh-time").textContent = "last refreshed " + new Date().toLocaleString();
        }, e => {
            log.dataset.state = "failed";
            show("refresh-error", e.message);
        }).then(() => {
            setBusy(false);
            listing.page = 1;
            return loadListing();
        });
    }

    // ---- settings ------------------------------------------------------------

    function change(args, done) {
        show("settings-error", "");
        show("settings-done", "");
        setBusy(true);
        return velkwin(args).then(out => show("settings-done", out.trim() || done),
                                  e => show("settings-error", e.message))
                .then(() => { setBusy(false); return loadWins() });
    }

    function loadWins() {
        return json(["wins", "get"]).then(w => {
            if (document.activeElement !== $("wins-server")) $("wins-server").value = w.server || "";
        }, e => show("settings-error", e.message));
    }

    function list(id) {
        return $(id).value.split(",").map(s => s.trim()).filter(s => s);
    }

    function setAdmins() {
        const args = ["admins", "set"];
        list("admin-groups").forEach(g => args.push("--group", g));
        list("admin-users").forEach(u => args.push("--user", u));
        return change(args);
    }

    function showTrust() {
        const d = $("trust-domain").value.trim();
        show("settings-error", "");
        const facts = $("trust-facts");
        facts.hidden = true;
        if (!d) return show("settings-error", "Give the trusted domain's NetBIOS name.");
        return Promise.all([json(["trusts", "fqdn", d]), json(["trusts", "sid", d])]).then(([f, s]) => {
            facts.textContent = "";
            [["DNS name", f.fqdn], ["SID", s.sid]].forEach(([k, v]) => {
                const g = document.createElement("div");
                g.className = "pf-c-description-list__group";
                g.innerHTML = '<dt class="pf-c-description-list__term"></dt><dd class="pf-c-description-list__description"></dd>';
                g.firstChild.textContent = k;
                g.lastChild.textContent = text(v);
                facts.appendChild(g);
            });
            facts.hidden = false;
        }, e => show("settings-error", e.message));
    }

    function showOus() {
        show("settings-error", "");
        return json(["ous"]).then(d => {
            const body = $("ous-table").tBodies[0];
            body.textContent = "";
            d.ous.forEach(o => { const tr = body.insertRow(); cell(tr, o.name); cell(tr, o.dn) });
            $("ous-table").hidden = false;
        }, e => show("settings-error", e.message));
    }

    // ---- tools --------------------------------------------------------------

    function tool(run) {
        show("tools-error", "");
        show("tools-done", "");
        return run().then(text => show("tools-done", text), e => show("tools-error", e.message));
    }

    function changePassword() {
        const account = $("pw-account").value.trim();
        const old = $("pw-old").value, fresh = $("pw-new").value;
        if (!account || !old || !fresh)
            return tool(() => Promise.reject(new Error("Give the account, its old and its new password.")));
        if (/[\r\n]/.test(old + fresh))
            return tool(() => Promise.reject(new Error("A password holds no line break.")));
        $("pw-old").value = $("pw-new").value = "";
        // Both on velkwin's standard input, one a line.
        return tool(() => velkwin(["change-password", "--password-stdin", "--", account],
                                  { input: old + "\n" + fresh + "\n" }).then(out => out.trim()));
    }

    function afterChange() {
        return Promise.all([loadStatus(), loadListing(), loadWins()]);
    }

    function init() {
        $("discover").addEventListener("click", discover);
        $("join-form").addEventListener("submit", join);
        $("leave-form").addEventListener("submit", askLeave);
        $("leave-yes").addEventListener("click", leave);
        $("leave-no").addEventListener("click", () => { $("leave-confirm").hidden = true });
        $("refresh").addEventListener("click", refresh);
        $("cache-kind").addEventListener("change", () => {
            listing.page = 1;
            listing.sort = "Name";
            listing.desc = false;
            loadListing();
        });
        ["cache-page-size", "cache-search-type", "cache-domain"].forEach(id =>
            $(id).addEventListener("change", () => { listing.page = 1; loadListing() }));
        let typing = null;
        $("cache-search").addEventListener("input", () => {
            clearTimeout(typing);
            typing = setTimeout(() => { listing.page = 1; loadListing() }, 300);
        });
        $("cache-prev").addEventListener("click", () => { listing.page--; loadListing() });
        $("cache-next").addEventListener("click", () => { listing.page++; loadListing() });
        $("wins-set").addEventListener("click", () => change(["wins", "set", $("wins-server").value.trim()]));
        $("wins-check").addEventListener("click", () => change(["wins", "check"]));
        $("admins-set").addEventListener("click", setAdmins);
        $("admins-default").addEventListener("click", () => change(["admins", "default"]));
        $("global-set").addEventListener("click", () =>
            change(["set-global", "--", $("global-key").value.trim(), $("global-value").value]));
        $("trust-show").addEventListener("click", showTrust);
        $("trusts-update").addEventListener("click", () => change(["trusts", "update"]));
        $("ous-show").addEventListener("click", showOus);
        $("test-join").addEventListener("click", () => tool(() => velkwin(["test-join"]).then(o => o.trim())));
        $("test-join-rpc").addEventListener("click", () =>
            tool(() => velkwin(["test-join", "--rpc"]).then(o => o.trim())));
        $("lockout-show").addEventListener("click", () => tool(() =>
            json(["lockout", "--", $("lockout-domain").value.trim()]).then(d =>
                d.lockout_duration === null ? "no lockout duration" : "lockout duration: " + d.lockout_duration + " s")));
        $("sid-name").addEventListener("click", () => tool(() =>
            json(["name-of", "--", $("sid-value").value.trim()]).then(d => d.sid + " is " + d.name)));
        $("sid-id").addEventListener("click", () => tool(() =>
            json(["id-of", "--", $("sid-value").value.trim(), $("sid-rid").value.trim()]).then(d => d.sid + " has the ID " + d.id)));
        $("sid-own").addEventListener("click", () => tool(() =>
            json(["sid"]).then(d => { $("sid-value").value = d.sid; return "the domain's SID: " + d.sid })));
        $("pw-change").addEventListener("click", changePassword);
        $("schedule-remove").addEventListener("click", () =>
            tool(() => velkwin(["schedule", "remove-update"]).then(o => o.trim())));

        // Root, or an administrator whose sudo the bridge may use.
        const perm = cockpit.permission({ admin: true });
        const decide = () => setAdmin(perm.allowed !== false);
        perm.addEventListener("changed", decide);
        decide();
        afterChange().then(() => { document.body.dataset.loaded = "yes" });
    }

    document.addEventListener("DOMContentLoaded", init);
}());

// A small terminal client on Node's ssh2, as an application built on that library would be:
//   ssh2_client.js PORT USER shell        interactive, on this process's terminal, following its size
//   ssh2_client.js PORT USER exec COMMAND the command's output, or the library's error and status 1
//   ssh2_client.js PORT USER sftp         lists the home directory over SFTP, or the error and status 1
// The password comes from SSH2_PASSWORD. The exit status is the session's, 255 when none came.
"use strict";
const { Client } = require("ssh2");

const [port, username, mode, command] = process.argv.slice(2);
const conn = new Client();

function fail(err) {
    process.stderr.write(`ssh2: ${err.message}\n`);
    process.exit(1);
}

function finish(stream) {
    let status = 255;
    stream.on("exit", (code) => { if (typeof code === "number") status = code; });
    stream.on("close", () => {
        if (process.stdin.isTTY) process.stdin.setRawMode(false);
        conn.end();
        process.exit(status);
    });
}

function shell() {
    const size = { term: process.env.TERM || "xterm", cols: process.stdout.columns, rows: process.stdout.rows };
    conn.shell(size, (err, stream) => {
        if (err) return fail(err);
        process.stdin.setRawMode(true);
        process.stdin.pipe(stream);
        stream.pipe(process.stdout);
        process.stdout.on("resize", () => stream.setWindow(process.stdout.rows, process.stdout.columns, 0, 0));
        finish(stream);
    });
}

function exec() {
    conn.exec(command, (err, stream) => {
        if (err) return fail(err);
        stream.pipe(process.stdout);
        finish(stream);
    });
}

function sftp() {
    conn.sftp((err, session) => {
        if (err) return fail(err);
        session.readdir(".", (readErr, list) => {
            if (readErr) return fail(readErr);
            process.stdout.write(list.map((entry) => entry.filename).join("\n") + "\n");
            conn.end();
        });
    });
}

conn.on("ready", { shell, exec, sftp }[mode]);
conn.on("error", fail);
conn.connect({ host: process.env.SSH2_HOST || "127.0.0.1", port: Number(port), username, password: process.env.SSH2_PASSWORD,
               readyTimeout: 30000 });

// Starts the real calvadi program in server-only mode for the browser tests and stops it again.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const START_TIMEOUT_MS = 90_000;

// env: extra CALVADI_* settings. binary and args: another program serving the same way (the test
// server) and its own arguments before calvadi's; dataDir: the folder of an earlier run, to start
// again on. Resolves to { url, token, dataDir, stop } once the server listens.
export async function startCalvadi(env = {}, { binary = process.env.CALVADI_BINARY, args = [], dataDir } = {}) {
    if (!binary) throw new Error("CALVADI_BINARY must name the calvadi program to test");
    dataDir ??= mkdtempSync(path.join(tmpdir(), "calvadi-web-"));
    const token = `web-test-${process.pid}`;
    // Settings of the person running the tests stay out: the server sees only what the test sets.
    const inherited = Object.fromEntries(
        Object.entries(process.env).filter(([name]) => !name.startsWith("CALVADI_")));
    const child = spawn(binary, [...args, "--server-only", "--port", "0"], {
        env: {
            ...inherited,
            CALVADI_DATA_DIR: dataDir,
            CALVADI_NO_REEXEC: "1",
            CALVADI_API_TOKEN: token,
            ...env,
        },
        stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    const url = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`calvadi did not start:\n${output}`)), START_TIMEOUT_MS);
        const read = (chunk) => {
            output += chunk;
            const match = /Calvadi server -> (http:\/\/127\.0\.0\.1:\d+)/.exec(output);
            if (match) {
                clearTimeout(timer);
                resolve(match[1]);
            }
        };
        child.stdout.on("data", read);
        child.stderr.on("data", read);
        child.on("exit", (code) => {
            clearTimeout(timer);
            reject(new Error(`calvadi exited with ${code}:\n${output}`));
        });
    });
    return {
        url,
        token,
        dataDir,
        output: () => output,
        // keepData leaves the data folder for a restart on it.
        async stop({ keepData = false } = {}) {
            // A program ended by the signal has no exit code, only the signal's name.
            if (child.exitCode === null && child.signalCode === null) {
                const exited = new Promise((resolve) => child.once("exit", resolve));
                child.kill("SIGTERM");
                await exited;
            }
            if (!keepData) rmSync(dataDir, { recursive: true, force: true });
        },
    };
}

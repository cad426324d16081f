// The CPR coach on the emergency screen: a compression beat at 110 a minute from the Web Audio
// clock with a matching visual pulse and counter, the guide's own CPR sentences spoken between
// beats (audio files rendered at build time and served by this server), prompts to switch
// rescuers every 2 minutes and, for trained rescuers, a 30:2 cycle with pauses for breaths.
//
// Beats are scheduled ahead on the AudioContext clock, not timed by the page's timers, so that the
// rhythm holds when the page is busy. window.calvadiCoach exposes what was scheduled and played.

const BEATS_PER_MINUTE = 110;
const BEAT_SECONDS = 60 / BEATS_PER_MINUTE;
// How far ahead beats are put on the audio clock, and how often the scheduler looks.
const SCHEDULE_AHEAD_SECONDS = 0.35;
const SCHEDULER_MS = 50;
const FIRST_BEAT_DELAY_SECONDS = 0.15;
const CLICK_HZ = 1000;
const CLICK_SECONDS = 0.04;
const SWITCH_EVERY_SECONDS = 120;
// 30:2: after 30 pushes, the beat pauses for two breaths of about a second each.
const PUSHES_PER_CYCLE = 30;
const BREATHS_PAUSE_SECONDS = 5;
// Quiet time between spoken steps, so the beat is heard on its own too.
const GAP_BETWEEN_STEPS_MS = 2500;
const GAP_BETWEEN_ROUNDS_MS = 8000;
const AFTER_CLICK_MS = 60;
const VOICE_MANIFEST = "/static/voice/voice.json";

export function createCprCoach(section) {
    const startButton = section.querySelector("#cpr-start");
    const muteButton = section.querySelector("#cpr-mute");
    const breathsBox = section.querySelector("#cpr-breaths");
    const pulse = section.querySelector("#cpr-pulse");
    const counter = section.querySelector("#cpr-count");
    const cycle = section.querySelector("#cpr-cycle");
    const status = section.querySelector("#cpr-status");
    const stepCaption = section.querySelector("#cpr-step");

    const state = {
        running: false, muted: false, scheduled: [], played: [], context: null, gain: null,
        timer: 0, nextBeat: 0, beats: 0, startedAt: 0, switchPrompts: 0,
        voice: null, voiceTimer: 0, phrases: null, phraseIndex: 0, wakeLock: null, pulseTimers: new Set(),
    };
    window.calvadiCoach = state;

    startButton.addEventListener("click", () => (state.running ? stop() : start()));
    muteButton.addEventListener("click", () => setMuted(!state.muted));
    document.addEventListener("visibilitychange", () => {
        if (state.running && document.visibilityState === "visible") holdScreenOn();
    });

    async function start() {
        const AudioContextClass = window.AudioContext ?? window.webkitAudioContext;
        state.running = true;
        state.beats = 0;
        state.switchPrompts = 0;
        state.scheduled = [];
        counter.textContent = "0";
        cycle.textContent = "";
        startButton.textContent = "Stop CPR beat";
        startButton.setAttribute("aria-pressed", "true");
        announce(breathsBox.checked
            ? "Beat started: 30 pushes, then 2 breaths. Push on every beat."
            : "Beat started: push hard and fast in the centre of the chest on every beat.");
        if (AudioContextClass) {
            state.context = new AudioContextClass();
            state.gain = state.context.createGain();
            state.gain.gain.value = state.muted ? 0 : 1;
            state.gain.connect(state.context.destination);
            await state.context.resume().catch(() => {});
            state.startedAt = state.context.currentTime;
            state.nextBeat = state.context.currentTime + FIRST_BEAT_DELAY_SECONDS;
            state.timer = setInterval(scheduleBeats, SCHEDULER_MS);
            scheduleBeats();
        } else {
            announce("This browser has no sound for the beat: follow the counter and the pulse.");
        }
        holdScreenOn();
        startVoice();
    }

    function stop() {
        if (!state.running) return;
        state.running = false;
        clearInterval(state.timer);
        for (const timer of state.pulseTimers) clearTimeout(timer);
        state.pulseTimers.clear();
        pulse.classList.remove("beat");
        // Closing the context silences the clicks already scheduled too.
        state.context?.close().catch(() => {});
        state.context = null;
        stopVoice();
        state.wakeLock?.release().catch(() => {});
        state.wakeLock = null;
        startButton.textContent = "Start CPR beat";
        startButton.setAttribute("aria-pressed", "false");
        announce(`Beat stopped after ${state.beats} pushes.`);
    }

    function setMuted(muted) {
        state.muted = muted;
        muteButton.setAttribute("aria-pressed", String(muted));
        muteButton.textContent = muted ? "Sound off: turn on" : "Mute sound";
        if (state.gain) state.gain.gain.value = muted ? 0 : 1;
        // A step cut off by muting is not resumed; the captions go on and the next step is
        // spoken once the sound is back.
        if (muted && state.voice) {
            state.voice.muted = true;
            state.voice.pause();
            state.voice = null;
            queueNext(GAP_BETWEEN_STEPS_MS);
        }
    }

    // Puts every beat that falls within the look-ahead window on the audio clock.
    function scheduleBeats() {
        const context = state.context;
        if (!state.running || !context) return;
        while (state.nextBeat < context.currentTime + SCHEDULE_AHEAD_SECONDS) {
            const time = state.nextBeat;
            const number = state.scheduled.length + 1;
            click(context, time);
            state.scheduled.push(time);
            showBeatAt(time, number);
            const cycleEnd = breathsBox.checked && number % PUSHES_PER_CYCLE === 0;
            state.nextBeat = time + BEAT_SECONDS + (cycleEnd ? BREATHS_PAUSE_SECONDS : 0);
        }
    }

    function click(context, time) {
        const oscillator = context.createOscillator();
        const envelope = context.createGain();
        oscillator.frequency.value = CLICK_HZ;
        envelope.gain.setValueAtTime(0.8, time);
        envelope.gain.exponentialRampToValueAtTime(0.001, time + CLICK_SECONDS);
        oscillator.connect(envelope).connect(state.gain);
        oscillator.start(time);
        oscillator.stop(time + CLICK_SECONDS);
    }

    // The pulse and the counter change when the click sounds.
    function showBeatAt(time, number) {
        const delay = Math.max(0, (time - state.context.currentTime) * 1000);
        const timer = setTimeout(() => {
            state.pulseTimers.delete(timer);
            if (!state.running) return;
            state.beats = number;
            pulse.classList.remove("beat");
            void pulse.offsetWidth;  // restarts the animation on every beat
            pulse.classList.add("beat");
            counter.textContent = String(number);
            cycle.textContent = breathsBox.checked
                ? `${((number - 1) % PUSHES_PER_CYCLE) + 1} of ${PUSHES_PER_CYCLE}` : "";
            if (breathsBox.checked && number % PUSHES_PER_CYCLE === 0) {
                announce("Give 2 breaths now, then go straight back to pushing.");
            } else if (breathsBox.checked && number % PUSHES_PER_CYCLE === 1 && number > 1) {
                announce("Pushing again: 30 pushes.");
            }
            promptSwitch();
        }, delay);
        state.pulseTimers.add(timer);
    }

    function promptSwitch() {
        const elapsed = state.context ? state.context.currentTime - state.startedAt : 0;
        const due = Math.floor(elapsed / SWITCH_EVERY_SECONDS);
        if (due <= state.switchPrompts) return;
        state.switchPrompts = due;
        announce(`${due * 2} minutes: switch with someone now if you can, without a pause in pushing.`);
        const swap = state.phrases?.findIndex((phrase) => /2 minutes/.test(phrase.text)) ?? -1;
        if (swap >= 0) speak(swap);
    }

    // The spoken steps: the whole sequence once, then from the first "Push" step again and again.
    async function startVoice() {
        try {
            if (!state.phrases) {
                const response = await fetch(VOICE_MANIFEST);
                const manifest = response.ok ? await response.json() : { phrases: [] };
                state.phrases = Array.isArray(manifest.phrases) ? manifest.phrases : [];
            }
        } catch {
            state.phrases = [];
        }
        if (!state.running) return;
        if (state.phrases.length === 0) {
            stepCaption.textContent = "Spoken steps are not installed; follow the beat.";
            return;
        }
        state.phraseIndex = 0;
        speak(0);
    }

    function speak(index) {
        clearTimeout(state.voiceTimer);
        state.voice?.pause();
        const phrase = state.phrases[index];
        stepCaption.textContent = phrase.text;
        state.phraseIndex = index;
        if (state.muted) return queueNext(GAP_BETWEEN_STEPS_MS);
        const audio = new Audio(`/static/voice/${encodeURIComponent(phrase.file)}`);
        state.voice = audio;
        audio.addEventListener("playing", () => state.played.push({ file: phrase.file, event: "playing" }));
        audio.addEventListener("ended", () => {
            state.played.push({ file: phrase.file, event: "ended" });
            if (state.voice === audio) queueNext(GAP_BETWEEN_STEPS_MS);
        });
        // Each step starts just after a click, so it falls between beats rather than on one.
        const lastBeat = state.scheduled.at(-1);
        const wait = state.context && lastBeat > state.context.currentTime
            ? (lastBeat - state.context.currentTime) * 1000 + AFTER_CLICK_MS : 0;
        state.voiceTimer = setTimeout(() => {
            if (state.voice === audio) audio.play().catch(() => queueNext(GAP_BETWEEN_STEPS_MS));
        }, wait);
    }

    function queueNext(gap) {
        if (!state.running) return;
        const last = state.phraseIndex === state.phrases.length - 1;
        const loopFrom = Math.max(0, state.phrases.findIndex((phrase) => phrase.text.startsWith("Push")));
        state.voiceTimer = setTimeout(() => {
            if (state.running) speak(last ? loopFrom : state.phraseIndex + 1);
        }, last ? GAP_BETWEEN_ROUNDS_MS : gap);
    }

    function stopVoice() {
        clearTimeout(state.voiceTimer);
        state.voice?.pause();
        state.voice = null;
        stepCaption.textContent = "";
    }

    async function holdScreenOn() {
        if (!navigator.wakeLock || state.wakeLock) return;
        try {
            state.wakeLock = await navigator.wakeLock.request("screen");
            state.wakeLock.addEventListener("release", () => { state.wakeLock = null; });
        } catch {
            // Not allowed here (no focus, battery saver): the coach works without it.
        }
    }

    function announce(text) {
        status.textContent = text;
    }

    return { stop };
}

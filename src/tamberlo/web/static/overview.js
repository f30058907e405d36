// The overview's live values: every update from /events refills the robots' cards in place.
// Everything from a robot is set as text, never as markup.
"use strict";
(function () {
  const FIELDS = ["name", "serial", "state", "job_phase", "battery", "progress", "data_saver",
                  "last_message", "session", "messages", "problem"];
  const list = document.getElementById("robots");
  const template = document.getElementById("card-template");
  const health = document.getElementById("health");
  const lost = document.getElementById("lost");
  const none = document.getElementById("none");

  function setBar(bar, value) {
    bar.hidden = value === null;
    if (value !== null) bar.value = value;
  }

  function fill(card, robot) {
    card.dataset.robot = robot.name;
    card.className = "card tone-" + robot.tone;
    for (const name of FIELDS) {
      const field = card.querySelector('[data-field="' + name + '"]');
      if (field !== null && field.textContent !== robot[name]) field.textContent = robot[name];
    }
    card.querySelector('[data-field="serial"]').hidden = !robot.serial;
    card.querySelector('[data-field="problem"]').hidden = !robot.problem;
    setBar(card.querySelector('[data-bar="battery_pct"]'), robot.battery_pct);
    setBar(card.querySelector('[data-bar="progress_pct"]'), robot.progress_pct);
    const link = card.querySelector('[data-field="session"]');
    if (robot.session_id === null) link.removeAttribute("href");
    else link.setAttribute("href", "/sessions/" + encodeURIComponent(robot.session_id));
  }

  function show(snapshot) {
    health.textContent = snapshot.health.reason;
    health.className = "banner " + (snapshot.health.ok ? "ok" : "trouble");
    const kept = new Set();
    snapshot.robots.forEach(function (robot, at) {
      let card = Array.from(list.children).find(function (c) { return c.dataset.robot === robot.name; });
      if (card === undefined) card = template.content.firstElementChild.cloneNode(true);
      fill(card, robot);
      if (list.children[at] !== card) list.insertBefore(card, list.children[at] || null);
      kept.add(card);
    });
    for (const card of Array.from(list.children)) if (!kept.has(card)) card.remove();
    none.hidden = snapshot.robots.length > 0;
  }

  const events = new EventSource("/events");
  events.onmessage = function (event) {
    lost.hidden = true;
    document.body.classList.remove("stale");
    show(JSON.parse(event.data));
  };
  events.onerror = function () {
    lost.hidden = false;
    document.body.classList.add("stale");
  };
})();

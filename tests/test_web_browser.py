"""The web view in a real browser: Debian's Chromium, headless, driven with selenium, against the
view of a robot being recorded and of a recording file. Screenshots of every page, at a laptop's
and at a phone's width, go to $TAMBERLO_SCREENSHOTS (a folder of the test run without it)."""

from __future__ import annotations

import base64
import os
import threading
from pathlib import Path

import pytest
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.wait import WebDriverWait

from support.common import STORE_FILE, robot_service, stop_and_join
from support.webtools import XSS_NOTE, LiveRobots, quit_browser, recording, served, serving, start_browser  # noqa: F401  (the shared fixtures)
from tamberlo.web import FileSource

pytest.importorskip("matplotlib")

PHONE = (390, 844)
LAPTOP = (1280, 900)


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    profile = tmp_path_factory.mktemp("chromium-profile")
    driver = start_browser(profile, *LAPTOP)
    yield driver
    quit_browser(driver, profile)


@pytest.fixture(scope="module")
def shots(tmp_path_factory) -> Path:
    folder = os.environ.get("TAMBERLO_SCREENSHOTS")
    if folder:
        Path(folder).mkdir(parents=True, exist_ok=True)
        return Path(folder)
    return tmp_path_factory.mktemp("screenshots")


def until(browser, condition, timeout: float = 10.0):
    return WebDriverWait(browser, timeout, poll_frequency=0.05).until(lambda b: condition())


def card(browser, name: str):
    for element in browser.find_elements(By.CSS_SELECTOR, "#robots .card"):
        if element.get_attribute("data-robot") == name:
            return element
    return None


def field(element, name: str) -> str:
    return element.find_element(By.CSS_SELECTOR, f'[data-field="{name}"]').text


def at_both_widths(browser, shots: Path, name: str, on_phone=None) -> None:
    """Screenshots of the page at a laptop's width and as a phone shows it; at neither may it be
    wider than the screen. `on_phone` checks the page more while it is shown as on a phone."""
    for label, (width, height) in (("laptop", LAPTOP), ("phone", PHONE)):
        if label == "phone":  # a headless window is never narrower than 500 px: a phone is emulated
            browser.execute_cdp_cmd(
                "Emulation.setDeviceMetricsOverride",
                {"width": width, "height": height, "deviceScaleFactor": 2, "mobile": True},
            )
        try:
            until(browser, lambda: browser.execute_script("return window.innerWidth") == width)
            overflow = browser.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
            assert overflow <= 0, f"{name} is {overflow} px wider than a {label}'s screen"
            if label == "phone" and on_phone:
                on_phone()
            whole_page(browser, shots / f"{name}-{label}.png")
        finally:
            browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def whole_page(browser, path: Path) -> None:
    """A screenshot of the whole page, past the bottom of the window too."""
    size = browser.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
    shot = browser.execute_cdp_cmd(
        "Page.captureScreenshot",
        {
            "format": "png",
            "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1},
        },
    )
    path.write_bytes(base64.b64decode(shot["data"]))


# For each command shown, each of its words with the tops of its line boxes (a word broken
# across two lines has two).
LINES_OF_EACH_WORD = """
return [...document.querySelectorAll("code.command")].map(code => {
  const words = code.textContent.split(" ");
  const text = [...code.querySelectorAll("span")].map(span => span.firstChild);
  return words.map((word, i) => {
    const range = document.createRange();
    range.selectNodeContents(text[i]);
    return [word, [...range.getClientRects()].map(box => Math.round(box.top))];
  });
});
"""


def no_alert(browser) -> bool:
    try:
        _ = browser.switch_to.alert  # raises when there is none
    except NoAlertPresentException:
        return True
    return False


@pytest.mark.slow
@pytest.mark.robot(speed=300.0)
def test_the_overview_follows_a_recorded_robot_without_a_reload(robot, store, quick, tmp_path, browser, shots):
    saver = threading.Event()
    svc = robot_service(robot, store)
    live = LiveRobots()
    live.add("kitchen", robot.serial, svc, store, saver)
    assert svc.start(note=XSS_NOTE)
    try:
        with serving(live, tmp_path / STORE_FILE) as web:
            browser.get(web.url)
            until(
                browser,
                lambda: (
                    card(browser, "kitchen") is not None
                    and field(card(browser, "kitchen"), "state") == "recording"
                    and field(card(browser, "kitchen"), "battery") != "unknown"
                ),
            )
            browser.execute_script("window.sameDocument = true")
            kitchen = card(browser, "kitchen")
            assert field(kitchen, "serial") == robot.serial and field(kitchen, "data_saver") == "off"
            before = field(kitchen, "messages")
            until(browser, lambda: field(card(browser, "kitchen"), "messages") != before)
            saver.set()
            until(browser, lambda: field(card(browser, "kitchen"), "data_saver") == "on")
            assert browser.execute_script("return window.sameDocument") is True
            assert "tone-good" in card(browser, "kitchen").get_attribute("class")
            at_both_widths(browser, shots, "overview-live")

            robot.drop_links()
            robot.refuse_sign_in()
            until(browser, lambda: field(card(browser, "kitchen"), "state") != "recording", timeout=10)
            until(browser, lambda: field(card(browser, "kitchen"), "problem") != "")
            assert "tone-good" not in card(browser, "kitchen").get_attribute("class")
            assert not browser.find_element(By.ID, "health").get_attribute("class").endswith(" ok")
            assert browser.execute_script("return window.sameDocument") is True
            browser.save_screenshot(str(shots / "overview-dropped-laptop.png"))

            # The session the robot was recorded in: its note, which is markup, shows as text.
            browser.get(web.url + "sessions")
            note = browser.find_element(By.CSS_SELECTOR, "table.sessions td.note")
            assert note.text == XSS_NOTE and no_alert(browser)
    finally:
        stop_and_join(svc)


@pytest.mark.slow
def test_the_sessions_page_lists_the_sessions_of_the_file(served, browser, shots):
    browser.get(served.url + "sessions")
    rows = browser.find_elements(By.CSS_SELECTOR, "table.sessions tbody tr")
    assert [r.find_element(By.CSS_SELECTOR, "td a").text for r in rows] == ["4", "3", "2", "1"]
    notes = [r.find_element(By.CSS_SELECTOR, "td.note").text for r in rows]
    assert notes == ["", XSS_NOTE, "", "kitchen, morning"]
    assert no_alert(browser)
    assert "ConnectionError" in rows[2].text
    at_both_widths(browser, shots, "sessions")
    rows[3].find_element(By.CSS_SELECTOR, "td a").click()
    until(browser, lambda: browser.current_url.endswith("/sessions/1"))


@pytest.mark.slow
def test_a_session_page_shows_its_chart(served, browser, shots):
    browser.get(served.url + "sessions/3")
    chart = browser.find_element(By.CSS_SELECTOR, "img.chart")
    until(browser, lambda: browser.execute_script("return arguments[0].complete", chart))
    assert browser.execute_script("return arguments[0].naturalWidth", chart) == 1000
    assert browser.find_element(By.CSS_SELECTOR, ".facts .note").text == XSS_NOTE and no_alert(browser)

    def readable_on_a_phone():
        # the chart drawn for a narrow screen, its text as large as on a laptop's
        browser.refresh()
        chart = browser.find_element(By.CSS_SELECTOR, "img.chart")
        until(browser, lambda: browser.execute_script("return arguments[0].complete", chart))
        assert browser.execute_script("return arguments[0].currentSrc", chart).endswith("chart.png?size=narrow")
        assert browser.execute_script("return arguments[0].naturalWidth", chart) == 1000
        # the commands wrap, inside a path but never inside a flag or a name
        commands = browser.execute_script(LINES_OF_EACH_WORD)
        assert any(len({top for _, tops in words for top in tops}) > 1 for words in commands), commands
        broken = [word for words in commands for word, tops in words if len(set(tops)) > 1 and "/" not in word]
        assert broken == [], commands

    at_both_widths(browser, shots, "session", on_phone=readable_on_a_phone)
    browser.get(served.url + "sessions/77")
    assert browser.find_element(By.TAG_NAME, "h1").text == "Not found"
    assert "There is no session 77" in browser.find_element(By.CSS_SELECTOR, ".message").text
    browser.save_screenshot(str(shots / "unknown-session-laptop.png"))


@pytest.mark.slow
def test_beyond_127_0_0_1_the_browser_needs_the_token(recording, browser, shots):
    source = FileSource(recording)
    with serving(source, recording, host="127.0.0.2") as web:
        status = "return fetch(arguments[0]).then(r => r.status)"
        browser.get(web.url)
        assert browser.find_element(By.TAG_NAME, "h1").text == "Access token needed"
        assert browser.execute_script(status, "/healthz") == 401
        browser.save_screenshot(str(shots / "token-needed-laptop.png"))
        browser.get(f"{web.url}sessions?token={web.token}")
        until(browser, lambda: browser.current_url == web.url + "sessions")
        assert browser.find_element(By.TAG_NAME, "h1").text == "Sessions"
        assert browser.execute_script(status, "/healthz") == 200
        browser.get(web.url)
        until(browser, lambda: card(browser, "AAA") is not None)
        browser.delete_all_cookies()
        assert browser.execute_script(status, "/robots.json") == 401
    source.close()

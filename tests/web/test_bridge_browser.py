"""vktl serve in a real browser: Debian's headless Chromium, driven by
chromium-driver through Selenium, loads the demo page, sees the simulated
card arrive, reads it and sees it leave; other origins, a rebinding name and
a write without the allowance are refused. The screenshot is kept."""
from __future__ import annotations

import http.server
import os
import pathlib
import shutil
import tempfile
import threading

import pytest

from conftest import bridge, free_port

selenium = pytest.importorskip("selenium", reason="python3-selenium is missing (apt-get install python3-selenium)")
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(not CHROMIUM or not DRIVER,
                                reason="chromium or chromium-driver is missing (apt-get install chromium chromium-driver)")

OTHER_PAGE = """<!doctype html><title>waiting</title><script>
const ws = new WebSocket("ws://127.0.0.1:{port}/");
ws.onopen = () => document.title = "let in";
ws.onerror = () => document.title = "refused";
</script>"""


@pytest.fixture
def browser():
    profile = tempfile.mkdtemp()
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for flag in ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}", "--window-size=1200,900",
                 # A name of the page's own that resolves to the loopback, as DNS rebinding makes it.
                 "--host-resolver-rules=MAP rebound.example 127.0.0.1"]:
        opts.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium refuses to start as root with its sandbox
    try:
        driver = webdriver.Chrome(service=Service(DRIVER), options=opts)
    except Exception as e:  # no display or no usable browser here
        shutil.rmtree(profile, ignore_errors=True)
        pytest.skip(f"headless chromium did not start: {str(e).splitlines()[0]}")
    driver.set_script_timeout(15)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def wait_text(driver, element_id: str, text: str, timeout: float = 10) -> str:
    WebDriverWait(driver, timeout).until(lambda d: text in d.find_element(By.ID, element_id).text)
    return driver.find_element(By.ID, element_id).text


def test_the_demo_page_reads_the_card_that_arrives(sim, browser):
    sim.control("remove all")
    with bridge(sim, "--demo") as b:
        browser.get(b.http + "/")
        assert "read only" in wait_text(browser, "bridge", "connected")
        assert browser.find_element(By.ID, "card").text == "no card"
        sim.control("insert mifare1k")
        card = wait_text(browser, "card", "5A3C9E21")
        assert "MIFARE Classic 1K" in card and "SAK 0x08" in card
        browser.find_element(By.ID, "keys").send_keys("A:FFFFFFFFFFFF")
        browser.find_element(By.ID, "read").click()
        wait_text(browser, "status", "16 of 16 sectors opened")
        sector0 = browser.find_element(By.CSS_SELECTOR, '.sector[data-sector="0"]')
        assert "A" in sector0.get_attribute("class").split()
        assert browser.find_element(By.CSS_SELECTOR, '[data-block="0"]').text.split()[1].startswith("5A3C9E21")
        assert "FFFFFFFFFFFF" not in browser.find_element(By.ID, "sectors").text
        artifacts = pathlib.Path(os.environ.get("VKTL_ARTIFACTS", tempfile.gettempdir()))
        artifacts.mkdir(parents=True, exist_ok=True)
        browser.save_screenshot(str(artifacts / "bridge-demo.png"))

        # A write from this page, which may only read, is refused by the bridge.
        kind = browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            import("/vktl.js").then(async (m) => {
              const r = await m.connect("ws://" + location.host + "/");
              try { await r.writeBlock(4, "00".repeat(16), ["FFFFFFFFFFFF"]); done("written"); }
              catch (e) { done(e.kind); }
            });""")
        assert kind == "forbidden"

        sim.control("remove mifare1k")
        wait_text(browser, "card", "no card")


def test_other_origins_and_rebound_names_are_refused(sim, browser):
    port = free_port()
    folder = tempfile.mkdtemp()
    with bridge(sim, "--demo") as b:
        pathlib.Path(folder, "index.html").write_text(OTHER_PAGE.replace("{port}", str(b.port)))
        handler = lambda *a, **kw: http.server.SimpleHTTPRequestHandler(*a, directory=folder, **kw)  # noqa: E731
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            browser.get(f"http://127.0.0.1:{port}/")
            WebDriverWait(browser, 10).until(lambda d: d.title != "waiting")
            assert browser.title == "refused"

            browser.get(f"http://rebound.example:{b.port}/")
            assert "Host header" in browser.find_element(By.TAG_NAME, "body").text
        finally:
            server.shutdown()
            shutil.rmtree(folder, ignore_errors=True)

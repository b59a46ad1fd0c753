"""Draws the main screen of the real program with a few tasks and saves it as the README's picture:
  xvfb-run -a -s '-screen 0 1600x1000x24' dbus-run-session -- /usr/bin/python3 tests/desktop/screenshot.py OUT
with the environment of the desktop tier (TAVO_AUTOMATION_BIN; no service needed)."""

import base64
import datetime
import sys
import time

from desktop import Device, ensure_session


def day(offset):
    return (datetime.date.today() + datetime.timedelta(days=offset)).isoformat()


def main(out):
    ensure_session()
    device = Device('desk').start()
    try:
        for name in ('生活', '工作', '学习'):
            device.add_category(name)
        device.view('全部任务')
        device.add('给阳台的薄荷浇水', category='生活', due=day(0))
        device.add('整理本周的会议纪要', category='工作', priority='高优先', due=day(0),
                   notes='周五前发给大家')
        device.add('读完《慢下来》第三章', category='学习', priority='低优先', due=day(1))
        device.add('买牛奶和全麦面包', category='生活', due=day(-1))
        device.add('预约牙医', priority='中优先', due=day(0))
        device.add('回复小林的邮件', category='工作', due=day(0))
        device.tick('回复小林的邮件')
        device.open_settings()
        for name, turns in (('工作', 2), ('学习', 3)):
            for _ in range(turns):
                device.js("press(arguments[0])", f'切换 {name} 的颜色')
                time.sleep(0.2)
        device.close_dialogs()
        device.js("button('收起')?.click(); document.activeElement?.blur(); window.scrollTo(0, 0)")
        time.sleep(3.0)  # transitions settle
        # What the web view draws (the window's own pixels are not readable under Xvfb).
        picture = device.wd._request('GET', f'/session/{device.wd.session}/screenshot')
        with open(out, 'wb') as f:
            f.write(base64.b64decode(picture))
    finally:
        device.close()


if __name__ == '__main__':
    main(sys.argv[1])

// The built-in help articles, in English and Chinese, and how the help page lists them: the English
// texts for the English locale, the Chinese texts for every other one.

export interface HelpArticle {
  id: string;
  category: string;
  categoryEn: string;
  title: string;
  titleEn: string;
  /** Plain text; a line break separates paragraphs. */
  body: string;
  bodyEn: string;
}

const CONNECTION = ['连接与 TUN', 'Connection & TUN'] as const;
const SETTINGS = ['设置与隐私', 'Settings & privacy'] as const;
const SUBSCRIPTIONS = ['订阅与节点', 'Subscriptions & nodes'] as const;

function article(id: string, [category, categoryEn]: readonly [string, string], title: string, titleEn: string, body: string, bodyEn: string): HelpArticle {
  return { id, category, categoryEn, title, titleEn, body, bodyEn };
}

export const HELP_ARTICLES: readonly HelpArticle[] = [
  article(
    'webrtc',
    CONNECTION,
    'WebRTC 检测显示本地 IP 怎么办？',
    'Why does WebRTC show my local public IP?',
    '系统代理和手动代理无法接管浏览器直接发出的 UDP 流量，因此 WebRTC 检测可能显示本地公网 IP。请先断开其他 VPN，在设置中选择 TUN，等待其服务就绪后重新连接，再重新打开检测页面。\n' +
      'TUN 模式下识别出的 STUN 流量会先于直连规则经由所选节点发送；节点不支持的 UDP 不会回退为直连。只安装服务并不会启用 TUN。如果检测没有找到任何 UDP 地址，可能是请求被拦截了。',
    'The system proxy and the manual proxy cannot capture UDP that browsers send directly, so a WebRTC test can show your local public IP. Disconnect other VPNs, choose TUN in the settings, wait until its service reports ready, reconnect and reopen the test page.\n' +
      'In TUN mode, detected STUN traffic goes through the selected node before the direct rules apply, and UDP that the node does not support does not fall back to direct. Installing the service alone does not activate TUN. A test that finds no UDP address at all may mean the request was blocked.',
  ),
  article(
    'runtime-logs',
    SETTINGS,
    '运行日志保存在哪里？',
    'Where are runtime logs stored?',
    '日志页打开时停在最新一行，向上滚动会暂停跟随。日志文件位于应用的日志文件夹中，在各桌面系统上以应用标识 dev.vesmark.client 命名，设置页的“日志”卡片可以直接打开它。\n' +
      'TUN 模式下的特权服务会单独保存核心日志；客户端更新后需要修复一次该服务才能继续收集这些日志。日志中可能包含访问过的域名和地址，分享前请检查。',
    'The logs page opens at the newest line; scrolling up pauses following. Log files lie in the application’s log folder, named after the application identifier dev.vesmark.client on each desktop system; the Logs card of the settings page opens it.\n' +
      'In TUN mode the privileged service keeps its own core logs; after a client update, repair that service once so that they are collected again. Logs may contain the names and addresses you visited, so check them before sharing.',
  ),
  article(
    'start',
    SUBSCRIPTIONS,
    '怎样开始使用？',
    'How do I get connected?',
    '在订阅页添加订阅（填写名称和地址），或导入本地配置文件；启用该订阅，在节点页选择一个节点，然后在概览页点击连接。导入订阅并不会开通任何付费套餐。',
    'On the subscriptions page add a subscription (a name and its address) or import a local configuration, activate it, choose a node on the nodes page and connect from the overview. Importing a subscription does not activate a paid plan.',
  ),
  article(
    'refresh',
    SUBSCRIPTIONS,
    '刷新失败或卡片没有流量信息？',
    'Why does refresh fail or usage remain unknown?',
    '请检查订阅地址、网络和套餐状态，然后使用订阅卡片上的刷新按钮。本地导入的订阅需要重新导入才能更新。没有流量或到期信息表示服务商没有提供这些数据，而不是流量为零。请妥善保管订阅地址，不要公开。',
    'Check the subscription address, your network and your plan, then use the card’s refresh button. Subscriptions imported from a local file need a new import. Missing usage or expiry data means the provider sent none, not that the quota is zero. Keep subscription addresses private.',
  ),
  article(
    'latency',
    SUBSCRIPTIONS,
    '节点检测与自动选择怎么用？',
    'How do tests and automatic selection work?',
    '节点检测在节点页进行，结果逐个返回，可以按延迟排序；超时的节点可以重新检测。延迟表示响应时间，不代表带宽。自动选择跟随核心的定期检测结果，不保证特定地区或速度。',
    'Node tests run on the nodes page; results arrive one by one and can be sorted by latency, and timed-out nodes can be tested again. Latency is response time, not bandwidth. Automatic selection follows the core’s periodic tests and guarantees no particular region or speed.',
  ),
  article(
    'mode',
    CONNECTION,
    '系统代理、手动代理和 TUN 有什么区别？',
    'Which connection mode should I use?',
    '系统代理服务于遵循桌面代理设置的应用（在 Linux 上为 GNOME）。手动代理只开放本地端口，需要在每个应用中自行设置。TUN 通过虚拟网卡接管流量，需要管理员授权。请避免同时运行多个 VPN 或代理程序。',
    'The system proxy serves applications that follow the desktop proxy settings (on Linux, GNOME). The manual proxy only opens the local port, which you set in each application yourself. TUN captures traffic through a virtual network adapter and needs administrator authorisation. Avoid running several VPN or proxy programs at once.',
  ),
  article(
    'tun',
    CONNECTION,
    '怎样安装、修复和卸载 TUN 服务？',
    'How do I install, repair or uninstall the TUN service?',
    '在设置中选择 TUN，授权安装服务，等待显示就绪后再连接。虚拟网卡只在连接期间存在。\n' +
      '检测、修复或卸载服务前请先断开连接。卸载同样需要授权，订阅会保留。如果取消了授权，可以重试，或改用代理模式。',
    'Choose TUN in the settings, authorise the installation of the service, wait for the ready state, then connect. The virtual adapter exists only while you are connected.\n' +
      'Disconnect before testing, repairing or uninstalling the service. Uninstalling also asks for authorisation and keeps your subscriptions. If you cancelled the authorisation, try again or use a proxy mode instead.',
  ),
  article(
    'routes',
    CONNECTION,
    '规则模式与全局模式如何选择？',
    'What do Rule and Global modes do?',
    '规则模式让局域网和 .cn 流量直连，其余流量经由所选节点。全局模式让所有经过代理的请求都通过节点发送。全局模式并不会让系统代理接管所有应用。',
    'Rule mode sends local-network and .cn traffic directly and everything else through the selected node. Global mode sends every proxied request through the node. Global mode does not make the system proxy capture every application.',
  ),
  article(
    'connections',
    CONNECTION,
    '连接页、网速与 IP 信息怎么看？',
    'How do I read connections, speed and IP information?',
    '连接页列出活动和已关闭的请求，包括流量、速度和链路，可以筛选并关闭连接；这些数字仅供参考，不是账单。\n' +
      '概览页底部显示出口 IP、运营商和大致位置：连接时通过代理查询，未连接时直接查询。查询服务未返回的字段会留空。IP 可以隐藏、刷新或定时刷新。',
    'The connections page lists active and closed requests with their traffic, speed and chain, with filters and a close action; its figures are no bill.\n' +
      'The bottom of the overview shows the exit IP, provider and approximate location, queried through the proxy when connected and directly otherwise. Fields the lookup service does not return stay empty. The IP can be hidden, refreshed or refreshed periodically.',
  ),
  article(
    'network',
    SETTINGS,
    '端口、局域网代理和快捷键怎么设置？',
    'How do I configure ports, LAN sharing and shortcuts?',
    '在设置中保存一个 1024 到 65535 之间的空闲代理端口。开启局域网共享后，同一网络中的设备可以使用本机的局域网地址和该端口，请只在可信网络中开启。\n' +
      '启用快捷键，录制按键组合并保存；如有冲突请换一个组合。开机启动只会启动 Zorvantel，不会自动连接。',
    'Save a free proxy port from 1024 to 65535 in the settings. LAN sharing lets devices on the same network use this computer’s LAN address and that port; turn it on only on networks you trust.\n' +
      'Enable shortcuts, record the key combinations and save; choose other combinations when one conflicts. Launch at login starts Zorvantel without connecting.',
  ),
  article(
    'notices',
    SETTINGS,
    '没有系统通知，关闭窗口后还在运行？',
    'Why are notifications missing, or the app still running after closing?',
    '系统通知取决于系统的通知权限和勿扰状态，应用内消息始终保留。\n' +
      '关闭窗口后 Zorvantel 仍在托盘中运行，连接保持不变；请从托盘菜单退出。再次启动客户端会打开已有的窗口。',
    'Desktop notifications depend on the system’s permission and do-not-disturb state; in-app messages remain either way.\n' +
      'Closing the window leaves Zorvantel in the tray with the connection running; quit from the tray menu. Starting the client again opens the existing window.',
  ),
  article(
    'privacy',
    SETTINGS,
    '缓存保存什么？如何反馈问题？',
    'What is saved, and how do I report a problem?',
    '订阅、节点选择、连接模式、语言、主题、窗口位置和偏好设置保存在本机；重启后不会自动连接。密码和登录令牌不会被保存。\n' +
      '反馈问题时请说明时间、节点、模式和错误信息，并去掉其中的密钥。安装更新前请核对来源、平台、架构和校验值。',
    'Subscriptions, the node choice, the connection mode, language, theme, window placement and preferences are stored on this computer; a restart does not connect by itself. Passwords and sign-in tokens are not kept.\n' +
      'When reporting a problem, give the time, node, mode and error with any secrets removed. Verify an update’s source, platform, architecture and checksum before installing it.',
  ),
];

export interface ShownArticle {
  id: string;
  category: string;
  title: string;
  body: string;
}

/** The articles in the texts of a locale: English for "en", Chinese for every other. */
export function articlesFor(locale: string, articles: readonly HelpArticle[] = HELP_ARTICLES): ShownArticle[] {
  const en = locale === 'en';
  return articles.map((a) => ({
    id: a.id,
    category: en ? a.categoryEn : a.category,
    title: en ? a.titleEn : a.title,
    body: en ? a.bodyEn : a.body,
  }));
}

/** "all", then the categories in order of first appearance. */
export function helpTopics(shown: readonly ShownArticle[]): string[] {
  return ['all', ...new Set(shown.map((a) => a.category))];
}

function lower(text: string, locale: string): string {
  try {
    return text.toLocaleLowerCase(locale);
  } catch {
    return text.toLowerCase();
  }
}

/** The articles of a topic whose title and body contain the search text, case and surrounding blanks ignored. */
export function filterArticles(shown: readonly ShownArticle[], topic: string, search: string, locale: string): ShownArticle[] {
  const needle = lower(search.trim(), locale);
  return shown.filter(
    (a) => (topic === 'all' || a.category === topic) && lower(`${a.title} ${a.body}`, locale).includes(needle),
  );
}
